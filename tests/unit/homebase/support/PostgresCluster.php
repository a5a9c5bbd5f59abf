<?php
// One throwaway PostgreSQL server for the whole test run, started on first
// use by tests/support/postgres-cluster.sh and stopped when PHP exits; the
// script's watchdog ends it should PHP die first.

declare(strict_types=1);

final class PostgresCluster
{
    private static ?PostgresCluster $running = null;

    private string $dir;
    private string $password;
    private int $databases = 0;

    public static function get(): PostgresCluster
    {
        return self::$running ??= new PostgresCluster();
    }

    private function __construct()
    {
        $this->dir = sys_get_temp_dir() . '/homebase-pg-' . bin2hex(random_bytes(6));
        mkdir($this->dir, 0700);
        $script = self::script();
        exec(escapeshellarg($script) . ' start ' . escapeshellarg($this->dir) . ' ' . getmypid() . ' 2>&1', $out, $status);
        if ($status !== 0) {
            throw new RuntimeException("cannot start PostgreSQL:\n" . implode("\n", $out));
        }
        $this->password = trim((string)file_get_contents($this->dir . '/password'));
        register_shutdown_function(function () use ($script) {
            exec(escapeshellarg($script) . ' stop ' . escapeshellarg($this->dir));
        });
    }

    public static function script(): string
    {
        return dirname(__DIR__, 3) . '/support/postgres-cluster.sh';
    }

    public function socketDir(): string
    {
        return $this->dir;
    }

    public function user(): string
    {
        return 'homebase';
    }

    public function password(): string
    {
        return $this->password;
    }

    public function dsn(string $database): string
    {
        return "pgsql:host={$this->dir};dbname=$database";
    }

    // A new empty database: its name.
    public function createDatabase(): string
    {
        $name = 'members' . ++$this->databases;
        $admin = new PDO($this->dsn('postgres'), $this->user(), $this->password,
            [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
        $admin->exec("CREATE DATABASE $name");
        return $name;
    }
}
