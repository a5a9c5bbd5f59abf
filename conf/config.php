<?php
/*
 * marrowfen configuration, written by the web front end and read by the
 * proxy at start-up and again whenever this file changes.
 *
 * The proxy reads only the quoted strings and the parentheses of this file:
 * settings are pairs of quoted strings, key then value, and the access rules
 * are the strings nested inside the parentheses after the key access. A
 * quote or a parenthesis inside a comment counts as well, so comments here
 * use neither.
 *
 * Settings that are commented out keep their built-in defaults:
 *
 *   userAuthCmd        the login command kept for the front end; a User Auth
 *                      rule carries its own command
 *   anonProxyHomeBase  base address of the home base of the peer network,
 *                      for example https://home.example.net/anon
 *   proxyProtocolFrom  addresses and CIDR ranges of load balancers whose
 *                      connections begin with a PROXY header, for example
 *                      192.168.1.10 - see More than one machine in README.md
 *   loopbackTargets    loopback addresses and ranges that requests may reach,
 *                      for example 127.0.0.2, 127.0.1.0/24; never 127.0.0.1
 *   socksBind          1 lets SOCKS clients ask for a listener, BIND; 0 by default
 *   maxConnectionsPerAddress  open client connections one address may hold;
 *                      0, the default, sets no cap
 */
$config = array(
    // Port of the proxy; a port number on the command line overrides it.
    'port' => '8080',
    // Base address of the web front end for the style sheet, pictures and
    // links of message pages; make run serves it here. Browsers on other
    // machines need an address of this machine, such as http://192.168.1.1:8090/
    'ourUrl' => 'http://127.0.0.1:8090/',
    // File that receives the process id, inside the cache directory.
    'pid_file' => 'marrowfen.pid',
    // Seconds an upstream side may wait for its first byte, then for each later one.
    'timeOutSeconds' => '60',
    'dataTimeOutSeconds' => '300',
    // Seconds a keep-alive client may sit between requests before it is closed (0: no limit).
    'idleTimeOutSeconds' => '120',
    // Size limit of the disk cache in megabytes.
    'maxCacheMegs' => '500',
    // Hot copies held in memory, in megabytes (0: none), and the largest
    // body in kilobytes that such a copy may have.
    'memoryCacheMegs' => '64',
    'memoryCacheMaxKB' => '256',
    // The access log is rotated at this many bytes, keeping this many old copies.
    'maxLogFileSize' => '5000000',
    'maxLogRotate' => '5',
    // Anonymous peer network: off. Turning it on needs anonPort and a home base.
    'anonProxy' => '0',
    'anonPort' => '0',
    'anonProxyTimeout' => '15',
    'anonProxyMaxFails' => '3',
    'anonProxyFailAbort' => '0',
    'anonProxyBlockIntranet' => '0',

    // The setting listenAddress, set to one address of this machine such as
    // 192.168.1.1, keeps the proxy port off the others; without it the port
    // listens on every address.

    /*
     * Access rules, tried in order for every request. Each rule holds one or
     * more conditions of three strings each - a type, is or is not, and a
     * value - then an action and its argument. Any one condition is enough
     * for a rule to apply; an action starting with And joins the rule to the
     * next so that both must apply.
     *
     * Types: Host, Url, Url Path, Url Regex, User IP such as 10.0.0.0/8 or
     * fc00::/7, Mac Address, Time such as 22:00-06:00, Day of Week, Port
     * such as 8000-9000, User Auth with a login command, Label.
     * Actions: Block with the text of its page, Allow, Url Redirect with the
     * target, No cache, Admin, Anon, Label with its name, And.
     *
     * The first chain serves only clients on loopback and the private
     * ranges; to serve another network add one more And rule with its
     * range to the chain. The second lets tunnels reach port 443 alone; to
     * allow another port write a range, such as 443-444, or delete the pair.
     * The last rule blocks a host that does not exist.
     */
    'access' => array(
        array(array('User IP', 'is not', '127.0.0.0/8'), 'And', ''),
        array(array('User IP', 'is not', '10.0.0.0/8'), 'And', ''),
        array(array('User IP', 'is not', '172.16.0.0/12'), 'And', ''),
        array(array('User IP', 'is not', '192.168.0.0/16'), 'And', ''),
        array(array('User IP', 'is not', '::1'), 'And', ''),
        array(array('User IP', 'is not', 'fc00::/7'), 'And', ''),
        array(array('User IP', 'is not', 'fe80::/10'), 'And', ''),
        array(
            array('User IP', 'is not', '169.254.0.0/16'),
            'Block', 'This proxy serves only the clients of its own network.',
        ),
        array(array('Url Regex', 'is', '^connect://'), 'And', ''),
        array(
            array('Port', 'is not', '443'),
            'Block', 'Tunnels through this proxy go to port 443 only.',
        ),
        array(
            array('Host', 'is', 'blocked.invalid'),
            'Block', 'This site is blocked by the proxy.',
        ),
    ),
);
?>
