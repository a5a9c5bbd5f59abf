#pragma once
#include <openssl/ssl.h>
#include <cstdint>
#include <cstdio>

#include "admin/log_files.h"
#include "admin/stats_record.h"
#include "base/address_range.h"
#include "base/string_table.h"
#include "records/cache_records.h"
#include "records/peer_records.h"

namespace marrowfen {

struct AccessRule;
struct Connection;
struct RuleIndex;
struct LoginJobs;
struct MemoryCache;

enum : uint32_t {
    SF_SHUTDOWN = 0x1,
    SF_DETACHED = 0x2,  // started with -run: nothing to say on the terminal at start
};

constexpr int kPathSize = 4096;
constexpr int kMaxLoopbackTargets = 32;
constexpr int kMaxProxyProtocolFrom = 32;
constexpr int kMaxOwnAddresses = 64;
constexpr int kMaxWorkers = 64;

// The one server record, alive for the whole process; its log files come
// first (LogFiles). Owned texts are malloc'ed C strings (null when absent).
struct ServerState : LogFiles {
    // configuration file
    int32_t configNextCheck;
    int32_t configMtime;
    const char* configFile;
    char configProblem[256];  // why the last read was refused; shown at start

    // configuration values
    char* pidFile;
    char* ourUrl;
    char* userAuthCmd;
    char* listenAddress;    // the main port's address; null: every address
    int32_t listeningPort;  // the main port as opened; a re-read of port changes nothing
    int32_t port;
    int32_t dataTimeOutSeconds;
    int32_t timeOutSeconds;
    int32_t idleTimeOutSeconds;        // keep-alive client between requests; 0: no limit
    int32_t socksBind;                 // 1: SOCKS clients may ask for a listener
    int32_t maxConnectionsPerAddress;  // open clients of one address; 0: no cap
    int32_t maxCacheMegs;
    int32_t memoryCacheMegs;   // hot copies held in memory; 0: none
    int32_t memoryCacheMaxKB;  // larger bodies stay on disk only
    int32_t maxLoginCommands;  // login commands at a time; below 1: one
    int32_t workers;           // worker processes, read at start; 1: the server is one process
    int32_t workerNumber;      // 1.. in a worker; 0 in a server of one process and in the master
    AccessRule* rules;
    int32_t ruleCount;
    RuleIndex* ruleIndex;  // candidate rules by host; null: walk them all
    // Loopback ranges that requests may reach (127.0.0.1 never is).
    AddressRange loopbackTargets[kMaxLoopbackTargets];
    int32_t loopbackTargetCount;
    // Balancers whose connections to the main port begin with a PROXY header.
    AddressRange proxyProtocolFrom[kMaxProxyProtocolFrom];
    int32_t proxyProtocolFromCount;

    // files and logs
    char programDir[kPathSize];

    // listening
    int32_t listenFd;
    int32_t peerListenFd;
    SSL_CTX* tlsContext;

    // connections
    Connection* connections;
    int32_t connectionCount;
    uint32_t serverFlags;
    Connection* shutdownRequester;
    int64_t nextFamilyWaitMs;  // the earliest Connection::familyWaitEndsMs; 0: none
    LoginJobs* logins;         // login commands running or queued; null before the first

    // subsystem records
    PeerNet peerNet;
    CacheCleaner cleaner;
    MemoryCache* memoryCache;  // cache/memory_cache.h; made at the first copy kept
    // With workers: how often each cache file changed, kCacheGenerationSlots
    // counts shared by all processes (cache/memory_cache.h); null alone.
    uint32_t* cacheGenerations;
    StringTable authCache;
    StringTable arpTable;
    int32_t arpNextRefresh;
    StringTable dnsCache;
    StringTable capLogged;  // addresses over maxConnectionsPerAddress, by when last logged
    int32_t resolversRunning;

    // statistics: counted in ownStats, or in a worker's set of the shared
    // segment (sharedStats); statsSets/statsSetCount: every set to sum
    // (null: ownStats alone).
    ServerStats ownStats;
    ServerStats* sharedStats;
    ServerStats* statsSets;
    int32_t statsSetCount;
    ServerStats& stats() { return sharedStats ? *sharedStats : ownStats; }
    const ServerStats& stats() const { return sharedStats ? *sharedStats : ownStats; }

    // constants
    IpAddress localhostAddr;
    // The machine's own addresses, read at each config read.
    IpAddress ownAddresses[kMaxOwnAddresses];
    int32_t ownAddressCount;

    // Superseded copies of text settings that a worker thread may still be
    // reading; kept until the process ends.
    char** retiredTexts;
    int32_t retiredTextCount;

    // Successor of the record a list walk is handling; destroyConnection
    // moves it on, so handlers may destroy any record during a walk.
    Connection* walkNext;
};

}  // namespace marrowfen
