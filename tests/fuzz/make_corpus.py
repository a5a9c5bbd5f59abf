#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz program into tests/fuzz/corpus/<target>/.

The seeds are real messages: what browsers, SOCKS clients, origins, the front
end and the home base send, and the files the server itself writes.
"""
import base64
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
seeds = {}


def add(target, name, data):
    if isinstance(data, str):
        data = data.encode('latin-1')
    seeds.setdefault(target, {})[name] = data


# Requests on the proxy port.
add('request', 'get', 'GET http://www.example.org/index.html HTTP/1.1\r\nHost: www.example.org\r\n'
    'User-Agent: Mozilla/5.0\r\nAccept: */*\r\nProxy-Connection: keep-alive\r\n\r\n')
add('request', 'get_http10', 'GET http://example.org/a?b=c&d HTTP/1.0\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\n\n')
add('request', 'post_length', 'POST http://example.org/form HTTP/1.1\r\nHost: example.org\r\n'
    'Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 11\r\n\r\nname=value1')
add('request', 'post_chunked', 'POST http://example.org/up HTTP/1.1\r\nHost: example.org\r\n'
    'Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n')
add('request', 'connect', 'CONNECT www.example.org:443 HTTP/1.1\r\nHost: www.example.org:443\r\n'
    'Proxy-Authorization: Basic dXNlcjpwYXNzd29yZA==\r\n\r\n')
add('request', 'pipelined', 'GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n'
    'GET http://b.example/x HTTP/1.1\r\nHost: b.example\r\nConnection: close\r\n\r\n')
add('request', 'ping', 'GET http://marrowfen/ping HTTP/1.0\r\n\r\n')
add('request', 'stats', 'GET http://marrowfen/stats HTTP/1.1\r\nHost: marrowfen\r\n\r\n')
add('request', 'no_cache', 'GET http://example.org/ HTTP/1.1\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n'
    'Anon-Proxy-Authorization: 11223344\r\n\r\n')
add('request', 'origin_form', 'GET / HTTP/1.1\r\nHost: example.org\r\n\r\n')

# Heads and bodies that could be read two ways: each is refused.
post = 'POST http://example.org/p HTTP/1.1\r\nHost: example.org\r\n'
smuggled = 'GET http://example.org/smuggled HTTP/1.1\r\nHost: example.org\r\n\r\n'
add('request', 'blank_before_colon', 'GET http://example.org/ HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n' + smuggled)
add('request', 'bare_cr_in_header', 'GET http://example.org/ HTTP/1.1\r\nX-A: 1\rContent-Length: 40\r\n\r\n' + smuggled)
add('request', 'nul_in_header', 'GET http://example.org/ HTTP/1.1\r\nX-A: 1\x00b\r\n\r\n' + smuggled)
add('request', 'obs_fold', 'GET http://example.org/ HTTP/1.1\r\nX-A: 1\r\n Content-Length: 40\r\n\r\n' + smuggled)
add('request', 'name_outside_tokens', 'GET http://example.org/ HTTP/1.1\r\nX"Host": evil\r\n\r\n' + smuggled)
add('request', 'coding_list', post + 'Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n' + smuggled)
add('request', 'unknown_coding', post + 'Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n' + smuggled)
add('request', 'two_coding_lines', post + 'Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' + smuggled)
add('request', 'length_list', post + 'Content-Length: 4, 4\r\n\r\nabcd' + smuggled)
add('request', 'two_lengths', post + 'Content-Length: 0\r\nContent-Length: 44\r\n\r\n' + smuggled)
add('request', 'chunk_without_crlf', post + 'Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n' + smuggled)
add('request', 'blank_before_chunk_size', post + 'Transfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n' + smuggled)
add('request', 'extra_blanks', 'GET  http://example.org/a b  HTTP/1.1\r\n\r\n')
add('request', 'long_target', 'GET http://example.org/' + 'a' * 65000 + ' HTTP/1.1\r\n\r\n')
add('request', 'ipv6_literal', 'GET http://[2001:DB8:0::1]:8080/a HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n')
add('request', 'ipv6_zone', 'GET http://[fe80::1%25eth0]/ HTTP/1.1\r\n\r\n')
add('request', 'ipv6_connect', 'CONNECT [fd00::2]:443 HTTP/1.1\r\nHost: [fd00::2]:443\r\n\r\n')
add('request', 'ipv6_unclosed', 'GET http://[::1/x HTTP/1.1\r\n\r\n')
add('request', 'hop_by_hop', 'GET http://example.org/ HTTP/1.1\r\nHost: other.example\r\nConnection: x-hop, TE\r\n'
    'X-Hop: 1\r\nTE: trailers\r\nTrailer: X-Sum\r\nUpgrade: h2c\r\nIf-Modified-Since: now\r\n\r\n')

# SOCKS: the first byte switches the peer network on (1) or off (0).
ip = bytes([10, 1, 2, 3])
add('socks', 'socks4_connect', b'\x00' + b'\x04\x01\x00\x50' + ip + b'user\x00')
add('socks', 'socks4a_connect', b'\x00' + b'\x04\x01\x01\xbb\x00\x00\x00\x01fred\x00www.example.org\x00')
add('socks', 'socks4_bind', b'\x00' + b'\x04\x02\x1f\x90' + ip + b'\x00')
add('socks', 'socks5_ipv4', b'\x00' + b'\x05\x01\x00' + b'\x05\x01\x00\x01' + ip + b'\x00\x50GET / HTTP/1.0\r\n\r\n')
add('socks', 'socks5_domain', b'\x00' + b'\x05\x02\x00\x02' + b'\x05\x01\x00\x03\x0fwww.example.org\x01\xbb')
add('socks', 'socks5_ipv6', b'\x00' + b'\x05\x01\x00' + b'\x05\x01\x00\x04' + bytes(16) + b'\x00\x50')
add('socks', 'socks5_ipv6_mapped', b'\x00' + b'\x05\x01\x00' + b'\x05\x01\x00\x04' + bytes(10) + b'\xff\xff' + ip + b'\x01\xbb')
add('socks', 'socks5_ipv6_loopback', b'\x00' + b'\x05\x01\x00' + b'\x05\x01\x00\x04' + bytes(15) + b'\x01\x00\x50')
add('socks', 'socks5_ipv6_short', b'\x00' + b'\x05\x01\x00' + b'\x05\x01\x00\x04' + bytes(9))
add('socks', 'socks5_bind', b'\x01' + b'\x05\x01\x00' + b'\x05\x02\x00\x01' + bytes(4) + b'\x1f\x90')
# With a login rule (first byte 2 or 3): RFC 1929 user name and password.
login = b'\x01\x04fuzz\x04fuzz'
add('socks', 'socks5_login_remembered', b'\x02' + b'\x05\x01\x02' + login + b'\x05\x01\x00\x01' + ip + b'\x00\x50')
add('socks', 'socks5_login_unknown', b'\x02' + b'\x05\x02\x00\x02' + b'\x01\x05alice\x06secret'
    + b'\x05\x01\x00\x03\x0fwww.example.org\x01\xbb')
add('socks', 'socks5_login_bad_version', b'\x02' + b'\x05\x01\x02' + b'\x05\x05alice\x06secret')
add('socks', 'socks5_no_login_offered', b'\x03' + b'\x05\x01\x00' + b'\x05\x01\x00\x01' + ip + b'\x00\x50')
add('socks', 'socks4_with_login_rule', b'\x02' + b'\x04\x01\x00\x50' + ip + b'user\x00')
# With binding on (first byte 4): only 10.9.9.9:7 passes the rules.
allowed = bytes([10, 9, 9, 9])
add('socks', 'socks5_bind_on', b'\x04' + b'\x05\x01\x00' + b'\x05\x02\x00\x01' + allowed + b'\x00\x07')
add('socks', 'socks4_bind_on', b'\x04' + b'\x04\x02\x00\x07' + allowed + b'\x00')
add('socks', 'socks5_bind_name_on', b'\x04' + b'\x05\x01\x00' + b'\x05\x02\x00\x03\x0810.9.9.9\x00\x07')
add('socks', 'socks5_connect_on', b'\x04' + b'\x05\x01\x00' + b'\x05\x01\x00\x01' + allowed + b'\x00\x07')
add('socks', 'relay_prefix_http', b'\x01' + b'~' + struct.pack('>I', 0x11223344) + b'\x03abc'
    + b'GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n')
add('socks', 'relay_prefix_socks5', b'\x01' + b'~' + struct.pack('>I', 0x0badcafe) + b'\x00'
    + b'\x05\x01\x00' + b'\x05\x01\x00\x01' + ip + b'\x00\x50')

# Upstream proxies' handshake answers: the first byte is the mode (1 SOCKS 5,
# 2 a tunnel, 4 the origin as an address); the rest is what the upstream sends.
ok_reply = b'\x05\x00\x00\x01' + bytes([127, 0, 0, 9]) + b'\x04\x38'
add('upstream_reply', 'socks5_request_ok', b'\x01' + b'\x05\x00' + ok_reply + b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok')
add('upstream_reply', 'socks5_tunnel_name', b'\x03' + b'\x05\x00' + b'\x05\x00\x00\x03\x07gateway\x01\xbb' + b'220 hi\r\n')
add('upstream_reply', 'socks5_ipv6', b'\x07' + b'\x05\x00' + b'\x05\x00\x00\x04' + bytes(16) + b'\x00\x50')
add('upstream_reply', 'socks5_refused', b'\x01' + b'\x05\x00' + b'\x05\x05\x00\x01' + bytes(6))
add('upstream_reply', 'socks5_no_method', b'\x03' + b'\x05\xff')
add('upstream_reply', 'http_connect_ok', b'\x00' + b'HTTP/1.1 200 Connection established\r\nVia: 1.1 gate\r\n\r\nSSH-2.0-x\r\n')
add('upstream_reply', 'http_connect_denied', b'\x02' + b'HTTP/1.0 407 Proxy Authentication Required\r\n'
    b'Proxy-Authenticate: Basic realm="gate"\r\n\r\n')

# Responses of an origin: the first byte is the request kind (1 GET, 2 the
# client keeps its connection, 4 a query in the URL).
add('response', 'length', b'\x03HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n'
    b'Last-Modified: Sat, 05 Nov 1994 08:49:37 GMT\r\nExpires: Mon, 07 Nov 2094 08:49:37 GMT\r\n'
    b'Content-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>')
add('response', 'chunked', b'\x03HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nCache-Control: max-age=60\r\n\r\n'
    b'4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Trailer: yes\r\n\r\n')
add('response', 'close_delimited', b'\x01HTTP/1.0 200 OK\nContent-Type: text/plain\n\nuntil the end')
add('response', 'not_modified', b'\x03HTTP/1.1 304 Not Modified\r\nExpires: Mon, 07 Nov 2094 08:49:37 GMT\r\n\r\n')
add('response', 'continue', b'\x01HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n')
add('response', 'redirect', b'\x07HTTP/1.1 301 Moved Permanently\r\nLocation: http://example.org/new\r\n'
    b'Content-Length: 0\r\nConnection: keep-alive\r\n\r\n')
add('response', 'no_store', b'\x01HTTP/1.1 200 OK\r\nCache-Control: no-store, private\r\nPragma: no-cache\r\n'
    b'Set-Cookie: a=b\r\nContent-Length: 2\r\n\r\nok')
add('response', 'two_lengths', b'\x03HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 12\r\n\r\nabc')
add('response', 'xchunked', b'\x03HTTP/1.1 200 OK\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n')
add('response', 'chunked_and_length', b'\x03HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n'
    b'Connection: x-hop\r\nX-Hop: 1\r\nAnon-Proxy: message\r\n\r\n3\r\nabc\r\n0\r\n\r\n')
add('response', 'head_kind', b'\x00HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n')

# Bodies after a head, through the framer alone: the first byte's lowest bit
# picks a request's rules, the rest how the bytes are cut into reads.
add('chunk', 'request', b'\x01' + b'4\r\nWiki\r\n5;name=value\r\npedia\r\n0\r\n\r\n' + b'GET http://a/ HTTP/1.1\r\n\r\n')
add('chunk', 'response_trailer', b'\x06' + b'E\r\n in\r\n\r\nchunks.\r\n0\r\nX-Sum: 1\r\n\r\n')
add('chunk', 'response_blanks', b'\x20' + b' 3 \r\nabcXY0\r\n\r\n')
add('chunk', 'bad_size', b'\x11' + b'0x10\r\n0123456789abcdef\r\n0\r\n\r\n')
add('chunk', 'no_crlf', b'\x03' + b'5\r\nhelloXX0\r\n\r\n')
add('chunk', 'long_line', b'\x05' + b'1;' + b'e' * 60 + b'\r\nx\r\n0\r\n\r\n')
add('chunk', 'ceiling', b'\x08' + b'100000000000001\r\n')

# config.php: the shipped default and the README's example.
with open(os.path.join(ROOT, 'conf', 'config.php'), 'rb') as f:
    add('config', 'default', f.read())
add('config', 'full', """<?php
$config = array(
    'port' => '8080', 'pid_file' => 'marrowfen.pid', 'ourUrl' => 'http://192.168.1.1/marrowfen/',
    'timeOutSeconds' => '60', 'dataTimeOutSeconds' => '300', 'maxCacheMegs' => '500',
    'maxLogFileSize' => '5000000', 'maxLogRotate' => '5', 'userAuthCmd' => '/usr/local/bin/check-login %s %s %s',
    'anonProxy' => '0', 'anonPort' => '8081', 'anonProxyHomeBase' => 'https://homebase.example/',
    'anonProxyTimeout' => '15', 'anonProxyMaxFails' => '3', 'anonProxyFailAbort' => '0',
    'anonProxyBlockIntranet' => '1',
    'access' => array(
        array(array('User IP', 'is', '192.168.1.10'), 'Admin', ''),
        array(array('Host', 'is', 'ads.example'), array('Url Path', 'is', '/banner/'), 'Block', 'No ads'),
        array(array('Time', 'is', '9:00-17:30'), 'And..', ''),
        array(array('Day of Week', 'is not', 'Sat'), 'No cache', ''),
        array(array('Url Regex', 'is', '^http://[a-z]+\\\\.example/'), 'Url Redirect', 'http://x.example/'),
        array(array('Dest IP', 'is', '10.0.0.0/255.0.0.0'), 'Other Proxy', 'proxy.example:3128'),
        array(array('Port', 'is', '1-1023'), 'Label', 'low'),
        array(array('Label', 'is', 'low'), 'Allow', ''),
        array(array('Mac Address', 'is not', '00:11:22:33:44:55'), 'Anon', ''),
        array(array('Url', 'is', 'http://direct.example/'), 'No Proxy', ''),
    ),
);
?>
""")

# Access-block strings, one a line; the first byte of each is the depth
# (1: a rule's action and argument, 2: a condition's strings).
def rules(*tokens):
    return '\n'.join(chr(d) + t for d, t in tokens) + '\n'

add('rules', 'block_host', rules((2, 'Host'), (2, 'is'), (2, 'ads.example'), (1, 'Block'), (1, 'no ads')))
add('rules', 'and_chain', rules((2, 'Time'), (2, 'is'), (2, '9:00-17:30'), (1, 'And..'), (1, ''),
                                (2, 'Day of Week'), (2, 'is not'), (2, 'Sat'), (1, 'No cache'), (1, '')))
add('rules', 'labels', rules((2, 'Port'), (2, 'is'), (2, '443'), (1, 'Label'), (1, 'tls'),
                             (2, 'Label'), (2, 'is'), (2, 'tls'), (1, 'Allow'), (1, '')))
add('rules', 'ranges', rules((2, 'User IP'), (2, 'is'), (2, '192.168.1.0/24'), (2, 'Dest IP'), (2, 'is not'),
                             (2, '10.0.0.0/255.0.0.0'), (1, 'Admin'), (1, '')))
add('rules', 'regex_redirect', rules((2, 'Url Regex'), (2, 'is'), (2, '^http://(www\\.)?example\\.org/'),
                                     (1, 'Url Redirect'), (1, 'http://other.example/')))
add('rules', 'other_proxy', rules((2, 'Host'), (2, 'is'), (2, 'example.org'), (1, 'Other Proxy'),
                                  (1, 'socks5://127.0.0.9:1080'), (2, 'Url Path'), (2, 'is'), (2, '/direct'),
                                  (1, 'No Proxy'), (1, '')))
add('rules', 'mac_anon', rules((2, 'Mac Address'), (2, 'is'), (2, '00:11:22:33:44:55'), (1, 'Anon'), (1, '')))

# Balancer prefaces: the first byte is 1 when the sender is listed in
# proxyProtocolFrom, 0 when not; then the connection's bytes.
v2_signature = b'\r\n\r\n\x00\r\nQUIT\n'
inet_block = bytes([192, 0, 2, 7, 198, 51, 100, 1]) + struct.pack('>HH', 40000, 8080)
tlvs = b'\x04\x00\x02zz' + b'\x20\x00\x05\x01\x00\x00\x00\x00'
get = b'GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n'
add('proxy_protocol', 'v1_tcp4', b'\x01PROXY TCP4 192.0.2.7 198.51.100.1 40000 8080\r\n' + get)
add('proxy_protocol', 'v1_tcp6_mapped', b'\x01PROXY TCP6 ::ffff:192.0.2.7 ::1 40000 8080\r\n' + get)
add('proxy_protocol', 'v1_unknown', b'\x01PROXY UNKNOWN\r\n' + get)
add('proxy_protocol', 'v2_tcp4_tlvs', b'\x01' + v2_signature + b'\x21\x11' + struct.pack('>H', 25) + inet_block
    + tlvs + get)
add('proxy_protocol', 'v2_local', b'\x01' + v2_signature + b'\x20\x00\x00\x00' + get)
add('proxy_protocol', 'v2_tcp6', b'\x01' + v2_signature + b'\x21\x21' + struct.pack('>H', 36) + bytes(15) + b'\x01'
    + bytes(15) + b'\x01' + struct.pack('>HH', 1, 2) + get)
add('proxy_protocol', 'missing', b'\x01' + get)
add('proxy_protocol', 'unlisted_v1', b'\x00PROXY TCP4 192.0.2.7 198.51.100.1 40000 8080\r\n' + get)
add('proxy_protocol', 'unlisted_socks5', b'\x00\x05\x01\x00\x05\x01\x00\x01' + bytes([10, 1, 2, 3]) + b'\x00\x50')

# HTTP dates in the three forms, and the special values.
for name, value in [('rfc1123', 'Sun, 06 Nov 1994 08:49:37 GMT'), ('rfc850', 'Sunday, 06-Nov-94 08:49:37 GMT'),
                    ('asctime', 'Sun Nov  6 08:49:37 1994'), ('minus_one', '-1'), ('zero', '0'), ('now', 'now'),
                    ('leap', 'Thu, 29 Feb 2024 23:59:59 GMT'), ('future', 'Fri, 31 Dec 2099 23:59:59 GMT')]:
    add('http_date', name, value)

# Basic credentials as they follow "Proxy-Authorization: Basic ".
for name, value in [('user_pass', 'dXNlcjpwYXNzd29yZA=='), ('domain', 'RE9NQUlOXGZyZWQ6c2VjcmV0'),
                    ('no_colon', 'dXNlcg=='), ('empty_password', 'dXNlcjo='), ('unpadded', 'YTpi'),
                    ('nul_inside', 'YTpi=A=='), ('option_name', 'LWFsaWNlOnNlY3JldA==')]:
    add('basic_credentials', name, value)
add('basic_credentials', 'longest_password', base64.b64encode(b'alice:' + b'p' * 1024).decode())

# Cache files: the first byte's bit 0 puts the URL line before the input,
# bit 1 serves it for a revalidation instead of as unexpired.
stored = (b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello')
add('cache_file', 'entry', b'\x01' + b'019941106084937,620941107084937\n' + stored)
add('cache_file', 'entry_revalidated', b'\x03' + b'019941106084937,620941107084937\n' + stored)
add('cache_file', 'no_stamps', b'\x01' + b',\n' + stored)
add('cache_file', 'whole_file', b'\x00' + b'http://example.test/cached.html\n' + b'019941106084937,\n'
    + b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n')

# Home-base answers: a header block (its length, the home base's time, our
# public address, ...) then 16-byte member entries.
def member(addr, port, key, when):
    return bytes(addr) + struct.pack('>HBBII', port, 0, 0, key, when)

header = struct.pack('>IIBBBBI', 12, 1700000000, 192, 0, 2, 1, 0)
add('home_base_answer', 'two_members', header + member([192, 0, 2, 7], 8081, 0x11223344, 1699999990)
    + member([198, 51, 100, 3], 8081, 0x55667788, 1699999000))
add('home_base_answer', 'one_member', header + member([203, 0, 113, 9], 443, 0x0badcafe, 1700000000))
add('home_base_answer', 'odd_length', header + member([192, 0, 2, 7], 8081, 1, 2) + b'\x01\x02\x03')

# server.info: four blocks (total, cached, non-web, peer network), each the
# length word 564 and the image.
def stats_block(seed):
    counters = b''.join(struct.pack('<qq', seed * (i + 1), seed * 1000 * (i + 1)) for i in range(32))
    words = struct.pack('<13i', 1700000000, 1700001800, 7, 8, 9, 20, 10, 123, 3, 293, 0, 3600, 0)
    return struct.pack('>I', 564) + counters + words

add('stats_file', 'four_blocks', b''.join(stats_block(s) for s in (5, 3, 1, 0)))
add('stats_file', 'one_block', stats_block(2))
add('stats_file', 'bad_length', struct.pack('>I', 563) + bytes(563))

# The whole server is fed the same requests and responses as the parsers.
seeds['client_input'] = dict(seeds['request'])
seeds['origin_input'] = dict(seeds['response'])

for target, files in seeds.items():
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)
print('seeds written for', len(seeds), 'targets', file=sys.stderr)
