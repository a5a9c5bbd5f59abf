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

// The texts whose storage a new exchange keeps.
constexpr std::string UrlParts::*kUrlTexts[] = {&UrlParts::scheme, &UrlParts::host, &UrlParts::path, &UrlParts::query};
constexpr std::string Exchange::*kTexts[] = {&Exchange::method,          &Exchange::protocol,
                                             &Exchange::credentials,     &Exchange::proxyConnection,
                                             &Exchange::connectionNames, &Exchange::authUser};

}  // namespace

bool exchangeHoldsStorage(const Exchange& e) {
    for (auto field : kUrlTexts)
        if (stored(e.urlParts.*field)) return true;
    for (auto field : kTexts)
        if (stored(e.*field)) return true;
    return e.loginVerdicts.capacity() > 0;
}

void resetKeepingStorage(Exchange& e) {
    Exchange fresh{};  // value-initialised: fields without an initialiser are zero
    for (auto field : kUrlTexts) keepStorage(e.urlParts.*field, fresh.urlParts.*field);
    for (auto field : kTexts) keepStorage(e.*field, fresh.*field);
    e.loginVerdicts.clear();
    fresh.loginVerdicts.swap(e.loginVerdicts);
    e = std::move(fresh);
}

}  // namespace marrowfen
