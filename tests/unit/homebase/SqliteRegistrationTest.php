<?php

declare(strict_types=1);

require_once __DIR__ . '/RegistrationTestCase.php';

final class SqliteRegistrationTest extends RegistrationTestCase
{
    protected function newDatabase(): array
    {
        return ['database' => $this->dir . '/members.sqlite', 'databaseUser' => '', 'databasePassword' => ''];
    }

    public static function unusableDatabases(): array
    {
        $dir = sys_get_temp_dir();
        $empty = tempnam($dir, 'homebase-empty-');
        register_shutdown_function(fn() => @unlink($empty));
        return [
            'no file' => [['database' => "$dir/homebase-absent.sqlite"], 'database missing: ' . "$dir/homebase-absent.sqlite"],
            'no file, as a DSN' => [['database' => "sqlite:$dir/homebase-absent.sqlite"], 'database missing'],
            'a file without the tables' => [['database' => $empty], 'not set up (version 0)'],
            'another engine' => [['database' => 'mysql:host=localhost;password=secret'], 'unsupported database: mysql'],
        ];
    }

    public function testARequestNeverCreatesTheFile(): void
    {
        $this->settings['database'] = 'sqlite:' . $this->dir . '/absent.sqlite';
        $this->assertSame(503, $this->register('192.0.2.1', 8081, 0x11111111)['status']);
        $this->assertFileDoesNotExist($this->dir . '/absent.sqlite');
    }

    protected function holdTheDatabase(): array
    {
        $holder = new PDO('sqlite:' . $this->settings['database']);
        $holder->exec('BEGIN EXCLUSIVE');
        return [fn() => $holder->exec('ROLLBACK'), 'database is locked'];
    }
}
