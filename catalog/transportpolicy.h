#pragma once

#include <QUrl>

namespace tavix::catalog {

// Whether the application may talk to this address at all: HTTPS anywhere, plain HTTP
// only to the machine itself (127.0.0.0/8, ::1 or "localhost"), which is what tests and
// a local catalogue server use.
bool isSecureOrLoopback(const QUrl &url);

} // namespace tavix::catalog
