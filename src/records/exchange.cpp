#include "records/exchange.h"

#include <utility>

namespace marrowfen {

namespace {

// What a string holds inside itself, without storage of its own.
const size_t kInPlace = std::string().capacity();

bool stored(const std::string& text) { return text.capacity() > kInPlace; }

// The storage of `from`, emptied, goes to `into` (a fresh, empty text); a
// text held inside the string itself has none to keep.
void keepStorage(std::string& from, std::string& into) {
    if (!stored(from)) return;
    from.clear();
    into.swap(from);
}

}  // namespace

bool exchangeHoldsStorage(const Exchange& e) {
    const UrlParts& u = e.urlParts;
    return stored(u.scheme) || stored(u.host) || stored(u.path) || stored(u.query) || stored(e.method) ||
           stored(e.protocol) || stored(e.credentials) || stored(e.proxyConnection) || stored(e.connectionNames) ||
           stored(e.authUser) || e.loginVerdicts.capacity() > 0;
}

void resetKeepingStorage(Exchange& e) {
    Exchange fresh{};  // value-initialised: fields without an initialiser are zero
    for (auto field : {&UrlParts::scheme, &UrlParts::host, &UrlParts::path, &UrlParts::query})
        keepStorage(e.urlParts.*field, fresh.urlParts.*field);
    for (auto field : {&Exchange::method, &Exchange::protocol, &Exchange::credentials, &Exchange::proxyConnection,
                       &Exchange::connectionNames, &Exchange::authUser})
        keepStorage(e.*field, fresh.*field);
    e.loginVerdicts.clear();
    fresh.loginVerdicts.swap(e.loginVerdicts);
    e = std::move(fresh);
}

}  // namespace marrowfen
