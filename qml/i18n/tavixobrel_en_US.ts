<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>TavixImageWriter</name>
    <message>
        <source>Preparing to write...</source>
        <translation>Preparing to write...</translation>
    </message>
</context>
</TS>
