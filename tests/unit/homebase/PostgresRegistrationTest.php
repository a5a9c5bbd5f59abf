<?php

declare(strict_types=1);

require_once __DIR__ . '/RegistrationTestCase.php';
require_once __DIR__ . '/support/PostgresCluster.php';

final class PostgresRegistrationTest extends RegistrationTestCase
{
    protected function newDatabase(): array
    {
        $pg = PostgresCluster::get();
        return [
            'database' => $pg->dsn($pg->createDatabase()),
            'databaseUser' => $pg->user(),
            'databasePassword' => $pg->password(),
        ];
    }

    public static function unusableDatabases(): array
    {
        // Built lazily: the provider runs before any setUp.
        $pg = PostgresCluster::get();
        $empty = $pg->createDatabase();
        return [
            'no such database' => [['database' => $pg->dsn('absent')], 'database "absent" does not exist'],
            'a database without the tables' => [['database' => $pg->dsn($empty)], 'not set up (version 0)'],
            'the password in the DSN' => [['database' => $pg->dsn($empty) . ';password=' . $pg->password(),
                'databasePassword' => ''], 'not set up (version 0)'],
            'a wrong password' => [['databasePassword' => 'secret'], 'password authentication failed'],
            'a wrong password in the DSN' => [['database' => $pg->dsn($empty) . ';password=secret', 'databasePassword' => ''],
                'password authentication failed'],
            'no server' => [['database' => 'pgsql:host=' . sys_get_temp_dir() . '/homebase-no-server;dbname=x'],
                'No such file or directory'],
        ];
    }

    protected function holdTheDatabase(): array
    {
        $holder = new PDO($this->settings['database'], $this->settings['databaseUser'],
            $this->settings['databasePassword'], [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
        $holder->exec('BEGIN');
        $holder->exec('LOCK TABLE members, attempts, totals IN ACCESS EXCLUSIVE MODE');
        return [fn() => $holder->exec('ROLLBACK'), 'lock timeout'];
    }
}
