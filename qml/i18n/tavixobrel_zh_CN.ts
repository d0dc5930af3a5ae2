<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>TavixImageWriter</name>
    <message>
        <source>Preparing to write...</source>
        <translation>正在准备写入...</translation>
    </message>
</context>
</TS>
