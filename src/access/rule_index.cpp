#include "access/rule_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "access/access_rule.h"
#include "access/rule_eval.h"
#include "records/server_state.h"

namespace marrowfen {

namespace {

// FNV-1a over the bytes of a suffix, last byte first, so that the hash of
// every suffix of a host comes out of one backward pass over it.
constexpr uint64_t kHashStart = 14695981039346656037ull;
constexpr uint64_t kHashPrime = 1099511628211ull;

inline uint64_t hashStep(uint64_t h, unsigned char byte) { return (h ^ byte) * kHashPrime; }

uint64_t reversedHash(const char* text, size_t length) {
    uint64_t h = kHashStart;
    for (size_t i = length; i > 0; i--) h = hashStep(h, static_cast<unsigned char>(text[i - 1]));
    return h;
}

struct Posting {
    uint64_t hash;
    const char* value;  // owned by the rule's condition
    uint32_t length;
    int32_t rule;
};

struct Slot {
    uint64_t hash;
    uint32_t begin, end;  // postings range; empty slot when equal
};

// A condition that can be left out of the walk: a Host test that holds only
// when its value is a suffix of the host, or one that never holds.
bool indexableCondition(const RuleCondition& condition) {
    if (!condition.value) return true;
    return condition.type == COND_HOST && condition.op != OP_IS_NOT;
}

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

}  // namespace

struct RuleIndex {
    uint64_t generation;
    std::vector<int32_t> always;
    std::vector<Posting> postings;  // sorted by hash, then rule
    std::vector<Slot> slots;        // open addressing, power-of-two size
    std::vector<uint64_t> filter;   // one bit per hashed suffix, to skip most probes
    uint64_t filterMask;
    std::vector<uint8_t> lengthUsed;  // lengths some Host value has
    const char* loginCommand;         // of the first User Auth condition, or null
};

namespace {

uint64_t nextGeneration = 1;

const char* scanLoginCommand(const ServerState& server) {
    for (int32_t i = 0; i < server.ruleCount; i++) {
        const AccessRule& rule = server.rules[i];
        if (rule.action <= 0) continue;  // never takes part
        for (int32_t k = 0; k < rule.conditionCount(); k++) {
            const RuleCondition& condition = rule.conditions[k];
            if (condition.type == COND_USER_AUTH && condition.value && *condition.value) return condition.value;
        }
    }
    return nullptr;
}

size_t powerOfTwoAtLeast(size_t n) {
    size_t size = 1;
    while (size < n) size <<= 1;
    return size;
}

// The hits of the last walk started on this thread, reused while the host
// and the index stay the same (one request asks several questions).
struct HitCache {
    uint64_t generation = 0;
    std::string host;
    std::vector<int32_t> hits;
};

thread_local HitCache hitCache;

void findHits(const RuleIndex& index, const std::string& host, std::vector<int32_t>& hits) {
    hits.clear();
    size_t n = host.size();
    size_t maxLength = index.lengthUsed.size() - 1;
    uint64_t h = kHashStart;
    for (size_t length = 0; length <= n && length <= maxLength; length++) {
        if (length > 0) h = hashStep(h, static_cast<unsigned char>(host[n - length]));
        if (!index.lengthUsed[length]) continue;
        uint64_t bit = mix(h) & index.filterMask;
        if (!(index.filter[bit >> 6] & (uint64_t{1} << (bit & 63)))) continue;
        size_t mask = index.slots.size() - 1;
        for (size_t s = mix(h) & mask;; s = (s + 1) & mask) {
            const Slot& slot = index.slots[s];
            if (slot.begin == slot.end) break;
            if (slot.hash != h) continue;
            for (uint32_t p = slot.begin; p < slot.end; p++) {
                const Posting& posting = index.postings[p];
                if (posting.length == length && memcmp(posting.value, host.data() + n - length, length) == 0) {
                    hits.push_back(posting.rule);
                }
            }
            break;
        }
    }
    if (hits.size() > 1) {
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    }
}

}  // namespace

void dropRuleIndex(ServerState& server) {
    delete server.ruleIndex;
    server.ruleIndex = nullptr;
}

void buildRuleIndex(ServerState& server) {
    dropRuleIndex(server);
    auto* index = new RuleIndex{};
    index->generation = nextGeneration++;
    size_t maxLength = 0;
    for (int32_t i = 0; i < server.ruleCount; i++) {
        const AccessRule& rule = server.rules[i];
        // An And rule that does not apply passes over the rest of its chain,
        // so it must always be tested.
        if (rule.action == ACT_AND) {
            index->always.push_back(i);
            continue;
        }
        // Without a known action a rule never takes part in any question.
        if (rule.action <= 0) continue;
        bool indexable = true;
        for (int32_t j = 0; j < rule.conditionCount() && indexable; j++) {
            indexable = indexableCondition(rule.conditions[j]);
        }
        if (!indexable) {
            index->always.push_back(i);
            continue;
        }
        for (int32_t j = 0; j < rule.conditionCount(); j++) {
            const RuleCondition& condition = rule.conditions[j];
            if (!condition.value) continue;
            size_t length = strlen(condition.value);
            index->postings.push_back(
                {reversedHash(condition.value, length), condition.value, static_cast<uint32_t>(length), i});
            maxLength = std::max(maxLength, length);
        }
    }
    std::sort(index->postings.begin(), index->postings.end(),
              [](const Posting& x, const Posting& y) { return x.hash != y.hash ? x.hash < y.hash : x.rule < y.rule; });

    index->lengthUsed.assign(maxLength + 1, 0);
    size_t distinct = 0;
    for (size_t p = 0; p < index->postings.size(); p++) {
        index->lengthUsed[index->postings[p].length] = 1;
        if (p == 0 || index->postings[p].hash != index->postings[p - 1].hash) distinct++;
    }
    index->slots.assign(powerOfTwoAtLeast(distinct * 2 + 1), Slot{0, 0, 0});
    size_t filterBits = powerOfTwoAtLeast(std::max<size_t>(64, distinct * 16));
    index->filter.assign(filterBits / 64, 0);
    index->filterMask = filterBits - 1;
    size_t mask = index->slots.size() - 1;
    for (size_t p = 0; p < index->postings.size();) {
        uint64_t h = index->postings[p].hash;
        size_t end = p;
        while (end < index->postings.size() && index->postings[end].hash == h) end++;
        size_t s = mix(h) & mask;
        while (index->slots[s].begin != index->slots[s].end) s = (s + 1) & mask;
        index->slots[s] = Slot{h, static_cast<uint32_t>(p), static_cast<uint32_t>(end)};
        uint64_t bit = mix(h) & index->filterMask;
        index->filter[bit >> 6] |= uint64_t{1} << (bit & 63);
        p = end;
    }
    index->loginCommand = scanLoginCommand(server);
    server.ruleIndex = index;
}

const char* firstLoginCommand(const ServerState& server) {
    return server.ruleIndex ? server.ruleIndex->loginCommand : scanLoginCommand(server);
}

void startRuleWalk(const ServerState& server, const std::string& host, RuleWalk* walk) {
    const RuleIndex* index = server.ruleIndex;
    *walk = RuleWalk{nullptr, 0, nullptr, 0, 0, 0, index == nullptr};
    if (!index) return;
    if (hitCache.generation != index->generation || hitCache.host != host) {
        findHits(*index, host, hitCache.hits);
        hitCache.generation = index->generation;
        hitCache.host = host;
    }
    walk->always = index->always.data();
    walk->alwaysCount = static_cast<int32_t>(index->always.size());
    walk->hits = hitCache.hits.data();
    walk->hitCount = static_cast<int32_t>(hitCache.hits.size());
}

}  // namespace marrowfen
