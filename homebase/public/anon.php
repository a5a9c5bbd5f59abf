<?php
// Registration of a member: GET anon.php?port=P&key=K answers the member
// list that the member installs, or an error status with a short text.

declare(strict_types=1);

// Nothing but the built reply may reach the member.
ini_set('display_errors', '0');
error_reporting(E_ALL);

require_once __DIR__ . '/../lib/registration.php';

$settings = homebaseSettings();
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') !== 'GET') {
    header('Allow: GET');
    sendReply(refusal(405, 'GET only', 'registration refused: method ' . ($_SERVER['REQUEST_METHOD'] ?? '')));
    exit;
}
try {
    $reply = handleRegistration(
        $settings,
        $_GET,
        (string)($_SERVER['REMOTE_ADDR'] ?? ''),
        homebaseNow($settings),
        fn(string $addr, int $port, int $key) => pingMember($addr, $port, $key, $settings['pingSeconds'])
    );
} catch (Throwable $e) {
    $reply = refusal(500, 'internal error', 'registration failed: ' . $e->getMessage());
}
sendReply($reply);
