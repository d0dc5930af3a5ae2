#pragma once

#include <QUrl>

namespace tavix::catalog {

// The one rule for every address the application talks to, the first of a request
// and every redirect after it: HTTPS anywhere, plain HTTP only to the machine
// itself (127.0.0.0/8, ::1 or "localhost"), which is what tests and a local
// catalogue server use.
bool isSecureOrLoopback(const QUrl &url);

// Whether a request may go on from `from` to the address `to` a redirect names.
enum class Hop {
    Allowed,
    Refused,   // `to` is no address the rule allows: it gets the refusal of a first address
    Downgrade, // `to` is allowed, but the request was on HTTPS and would go down to HTTP
};
Hop checkHop(const QUrl &from, const QUrl &to);

// An address as a refusal names it: no user name, password, query or fragment,
// which may carry credentials or a download's signature.
QString addressForMessage(const QUrl &url);

} // namespace tavix::catalog
