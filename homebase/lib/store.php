<?php
// The members and the recent registration attempts, in SQLite or PostgreSQL
// through PDO. Every function throws on a database problem; the callers turn
// that into an error status and a log line (storeError).
//
// Several web heads may share one PostgreSQL database. Every write is one
// statement that settles its own conflict (an upsert, or a delete that skips
// rows another head holds), and the attempts of one address are counted
// under a lock of that address, so no head acts on a row it read before
// another changed it. SQLite has one writer at a time and needs none of it.

declare(strict_types=1);

const HOMEBASE_SCHEMA_VERSION = 1;

// ['engine' => 'sqlite'|'pgsql', 'dsn' => PDO DSN, 'path' => SQLite file or
// null]. A value without a driver prefix is the path of a SQLite file.
function parseDatabase(string $database): array
{
    if (preg_match('/\A([a-z][a-z0-9]*):(.*)\z/s', $database, $m) !== 1) {
        return ['engine' => 'sqlite', 'dsn' => "sqlite:$database", 'path' => $database];
    }
    return match ($m[1]) {
        'sqlite' => ['engine' => 'sqlite', 'dsn' => $database, 'path' => $m[2]],
        'pgsql' => ['engine' => 'pgsql', 'dsn' => $database, 'path' => null],
        default => throw new RuntimeException("unsupported database: $m[1]"),
    };
}

// The database as logs and messages name it: a password written into the
// DSN itself stays out.
function shownDatabase(string $database): string
{
    return (string)preg_replace('/(?<=^|[:;\s])password=[^;\s]*/i', 'password=...', $database);
}

// What a log line says about a failure: the driver's own text when there is
// one ("database is locked"), on one line.
function storeError(Throwable $e): string
{
    $text = $e instanceof PDOException && isset($e->errorInfo[2]) ? (string)$e->errorInfo[2] : $e->getMessage();
    return trim((string)preg_replace('/\s+/', ' ', $text));
}

function isPostgres(PDO $db): bool
{
    return $db->getAttribute(PDO::ATTR_DRIVER_NAME) === 'pgsql';
}

// $settings: database, databaseUser, databasePassword, busyMs.
function connectStore(array $settings, bool $create): PDO
{
    $target = parseDatabase($settings['database']);
    $options = [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC];
    if ($target['engine'] === 'sqlite') {
        // A missing file is an error, not a new empty network: a wrong path
        // must not go unnoticed.
        if (!$create && !is_file($target['path'])) {
            throw new RuntimeException('database missing: ' . $target['path']);
        }
        $options[PDO::SQLITE_ATTR_OPEN_FLAGS] = PDO::SQLITE_OPEN_READWRITE | ($create ? PDO::SQLITE_OPEN_CREATE : 0);
        $db = new PDO($target['dsn'], null, null, $options);
        $db->exec('PRAGMA busy_timeout = ' . (int)$settings['busyMs']);
        return $db;
    }
    $user = ($settings['databaseUser'] ?? '') !== '' ? $settings['databaseUser'] : null;
    $password = ($settings['databasePassword'] ?? '') !== '' ? $settings['databasePassword'] : null;
    // A new connection costs more than a registration (its login above
    // all): each web worker keeps one. PHP rolls back what a request left
    // open on it when the request lets go of it.
    $db = new PDO($target['dsn'], $user, $password, $options + [PDO::ATTR_PERSISTENT => true]);
    // The same bound on waiting for another head's lock as SQLite's busy
    // timeout; 0 would mean no bound at all here.
    $db->exec('SET lock_timeout = ' . max(1, (int)$settings['busyMs']));
    return $db;
}

function schemaVersion(PDO $db): int
{
    if (!isPostgres($db)) {
        return (int)$db->query('PRAGMA user_version')->fetchColumn();
    }
    if ($db->query("SELECT to_regclass('schema_version') IS NULL")->fetchColumn()) {
        return 0;
    }
    return (int)$db->query('SELECT coalesce(max(version), 0) FROM schema_version')->fetchColumn();
}

// Makes the tables from homebase/schema/<engine>.sql; an existing database
// is left as it is.
function createStore(array $settings): void
{
    $db = connectStore(['busyMs' => 5000] + $settings, true);
    $postgres = isPostgres($db);
    if (!$postgres) {
        $db->exec('PRAGMA journal_mode = WAL');
    }
    inTransaction($db, function () use ($db, $postgres) {
        if ($postgres) {
            // Two heads set up at once: the second waits, then finds the tables.
            $db->exec('SELECT pg_advisory_xact_lock(0)');
        }
        if (schemaVersion($db) !== 0) {
            return;
        }
        $schema = file_get_contents(__DIR__ . '/../schema/' . ($postgres ? 'pgsql' : 'sqlite') . '.sql');
        $db->exec($schema);
        $db->exec($postgres ? 'INSERT INTO schema_version (version) VALUES (' . HOMEBASE_SCHEMA_VERSION . ')'
            : 'PRAGMA user_version = ' . HOMEBASE_SCHEMA_VERSION);
    });
}

// Opens a database that bin/create-database.php made.
function openStore(array $settings): PDO
{
    $db = connectStore($settings, false);
    $version = schemaVersion($db);
    if ($version !== HOMEBASE_SCHEMA_VERSION) {
        throw new RuntimeException("database not set up (version $version): " . shownDatabase($settings['database']));
    }
    return $db;
}

// Runs $work in one transaction. SQLite takes its write lock at the start,
// so that a transaction that reads first cannot fail on its first write.
function inTransaction(PDO $db, callable $work): mixed
{
    $db->exec(isPostgres($db) ? 'BEGIN' : 'BEGIN IMMEDIATE');
    try {
        $result = $work();
        $db->exec('COMMIT');
        return $result;
    } catch (Throwable $e) {
        try {
            $db->exec('ROLLBACK');
        } catch (Throwable) {
            // The first failure is the one worth reporting.
        }
        throw $e;
    }
}

function run(PDO $db, string $sql, array $values = []): PDOStatement
{
    $s = $db->prepare($sql);
    foreach ($values as $name => $value) {
        $s->bindValue($name, $value, is_int($value) ? PDO::PARAM_INT : PDO::PARAM_STR);
    }
    $s->execute();
    return $s;
}

// Deletes the rows of $table that $condition selects. On PostgreSQL rows
// that another head is changing at this moment are left for a later sweep:
// waiting for them could close a circle of waits between heads.
function sweep(PDO $db, string $table, string $condition, array $values): void
{
    if (isPostgres($db)) {
        run($db, "DELETE FROM $table WHERE ctid = ANY(ARRAY(
            SELECT ctid FROM $table WHERE $condition FOR UPDATE SKIP LOCKED))", $values);
    } else {
        run($db, "DELETE FROM $table WHERE $condition", $values);
    }
}

// Counts one attempt of the address in the last minute; false when it has
// used up its limit (the refused attempt is not counted). Exact under
// concurrent heads: the count and the new row happen under the address's lock.
function admitAttempt(PDO $db, string $addr, int $now, int $limit): bool
{
    return inTransaction($db, function () use ($db, $addr, $now, $limit) {
        if (isPostgres($db)) {
            run($db, 'SELECT pg_advisory_xact_lock(hashtext(:addr))', [':addr' => $addr]);
        }
        sweep($db, 'attempts', 'at <= :before', [':before' => $now - 60]);
        $count = (int)run($db, 'SELECT count(*) FROM attempts WHERE addr = :addr AND at > :before',
            [':addr' => $addr, ':before' => $now - 60])->fetchColumn();
        if ($count >= $limit) {
            addToTotal($db, 'refused');
            return false;
        }
        run($db, 'INSERT INTO attempts (addr, at) VALUES (:addr, :at)', [':addr' => $addr, ':at' => $now]);
        return true;
    });
}

function addToTotal(PDO $db, string $name): void
{
    run($db, 'INSERT INTO totals (name, value) VALUES (:name, 1)
              ON CONFLICT (name) DO UPDATE SET value = totals.value + 1', [':name' => $name]);
}

function countOnce(PDO $db, string $name): void
{
    inTransaction($db, fn() => addToTotal($db, $name));
}

function readTotals(PDO $db): array
{
    $totals = ['registrations' => 0, 'pingFailures' => 0, 'refused' => 0];
    foreach ($db->query('SELECT name, value FROM totals') as $row) {
        $totals[$row['name']] = (int)$row['value'];
    }
    return $totals;
}

const HOMEBASE_MEMBER_NUMBERS = ['port', 'key', 'registered', 'pinged', 'first_seen', 'registrations', 'seq'];

function memberRow(array $row): array
{
    foreach (HOMEBASE_MEMBER_NUMBERS as $n) {
        $row[$n] = (int)$row[$n];
    }
    return $row;
}

// The member listed at this address and port, or null.
function findMember(PDO $db, string $addr, int $port): ?array
{
    $row = run($db, 'SELECT * FROM members WHERE addr = :addr AND port = :port',
        [':addr' => $addr, ':port' => $port])->fetch();
    return $row === false ? null : memberRow($row);
}

// Records a registration (replacing the member's older one), drops the
// members that went stale, and answers the freshest members, oldest first.
// The member's own row comes first: a head then holds no other row while it
// waits for one, and the sweep skips the rows other heads hold.
function recordRegistration(PDO $db, string $addr, int $port, int $key, int $now, bool $pinged): array
{
    return inTransaction($db, function () use ($db, $addr, $port, $key, $now, $pinged) {
        $seq = isPostgres($db) ? "nextval('members_seq')" : '(SELECT coalesce(max(seq), 0) + 1 FROM members)';
        run($db, "INSERT INTO members (addr, port, key, registered, pinged, first_seen, registrations, seq)
            VALUES (:addr, :port, :key, :now, :now, :now, 1, $seq)
            ON CONFLICT (addr, port) DO UPDATE SET
                key = excluded.key, registered = excluded.registered,
                pinged = CASE WHEN :pinged = 1 THEN excluded.registered ELSE members.pinged END,
                registrations = members.registrations + 1, seq = excluded.seq", [
            ':addr' => $addr, ':port' => $port, ':key' => $key, ':now' => $now, ':pinged' => $pinged ? 1 : 0,
        ]);
        sweep($db, 'members', 'registered < :limit', [':limit' => $now - HOMEBASE_FRESHNESS_SECONDS]);
        addToTotal($db, 'registrations');
        return listMembers($db, $now, HOMEBASE_MAX_LISTED);
    });
}

// The newest fresh members, at most $limit, oldest registration first.
function listMembers(PDO $db, int $now, int $limit): array
{
    $rows = run($db, 'SELECT * FROM (
            SELECT addr, port, key, registered, pinged, first_seen, registrations, seq FROM members
            WHERE registered >= :limit ORDER BY registered DESC, seq DESC LIMIT :count) AS newest
        ORDER BY registered, seq', [':limit' => $now - HOMEBASE_FRESHNESS_SECONDS, ':count' => $limit]);
    return array_map('memberRow', $rows->fetchAll());
}
