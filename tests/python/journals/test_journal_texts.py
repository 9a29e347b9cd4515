"""Texts in, texts out, for both journals: the call journal (log_call, log(), the logging proxy)
and the message journal's two paths (log_message in Python, the C++ journal of the link's analysis
thread). A URL password is masked whole, up to the '@' that ends the user information, and nothing
outside it; a host:port is no password; names where "token" is part of a longer word are no secret
names; numeric fields of received messages stay; every line the library prints is masked too. A
record stays within one budget for all its values, also through a derived class's serialiser."""
import datetime
import json
import os
import pathlib

import numpy as np
import pytest

import tarvik.orvo.mavlink as mv
from tarvik import _testing
from tarvik.logging import CommandLogger, FileLoggerMiddleware, create_logging_wrapper

from facade_support import fake_server, workdir  # noqa: F401  (fixtures)
from test_journal_secrets import chain  # a shared graph of n levels

pytestmark = pytest.mark.timeout(120)

SECRET = "hunter2"
MARKER = "<more than the journal keeps>"

# (text in, text out): the out text None means "unchanged".
TEXTS = [
    # A password holding '@' before each of '# ? / < >' and a blank.
    ("postgresql://bob:p@ss#word@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgresql://bob:p@ss?word@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgresql://bob:p@ss/word@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgresql://bob:p@ss<word@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgresql://bob:p@ss>word@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgresql://bob:p@ss word@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgresql://bob:Xy@7>k9@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgres://bob:ab://cd@db/app", "postgres://bob:***@db/app"),
    # After the '@' that ends the user information, a blank and a word without '@' are prose: a
    # later '@' keeps the host and the words between.
    ("cannot reach postgres://bob:pw@db/app; mail dba@example.com",
     "cannot reach postgres://bob:***@db/app; mail dba@example.com"),
    ("postgres://bob:pw@db/app failed, ask @ops on slack", "postgres://bob:***@db/app failed, ask @ops on slack"),
    ("redis://:pw@cache:6379/0 and smtp user ops@example.com", "redis://:***@cache:6379/0 and smtp user ops@example.com"),
    ("postgres://bob:p@ss w0rd@db/app; mail dba@example.com", "postgres://bob:***@db/app; mail dba@example.com"),
    ("postgres://bob:p@ss#w0rd@db/app, ask @ops", "postgres://bob:***@db/app, ask @ops"),
    ("postgres://bob:Xy@7>k9@db/app  then ops@example.com", "postgres://bob:***@db/app  then ops@example.com"),
    ("postgres://bob:pw@db failed, ask @ops on slack", "postgres://bob:***@db failed, ask @ops on slack"),
    ("postgres://bob:pw@db (ask ops@example.com)", "postgres://bob:***@db (ask ops@example.com)"),
    ("<postgres://bob:pw@db> mail ops@example.com", "<postgres://bob:***@db> mail ops@example.com"),
    ("postgres://bob:pw@db:5432 and ops@example.com", "postgres://bob:***@db:5432 and ops@example.com"),
    # One ruling for a blank after an '@' of the user information: a word after it that holds an
    # '@' continues the user information, a word without one ends it (the host is the bare word).
    ("postgres://bob:p@ss w0rd@db/app", "postgres://bob:***@db/app"),
    ("postgres://bob:p@ss w0rd@db", "postgres://bob:***@db"),
    ("'postgres://bob:p@ss w0rd@db'", "'postgres://bob:***@db'"),
    ("postgresql://bob:ab@cd @ef@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgresql://bob:PjD@zj!2  @cNv@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("postgres://bob:p@ss my word@db/app", "postgres://bob:***@ss my word@db/app"),
    ("mysql://root:s3cr@t pass phrase@127.0.0.1:3306/x", "mysql://root:***@t pass phrase@127.0.0.1:3306/x"),
    ("postgres://bob:p@ss my word@db/app; mail dba@example.com",
     "postgres://bob:***@ss my word@db/app; mail dba@example.com"),
    ("postgres://bob:pw@db and ops@example.com", "postgres://bob:***@db and ops@example.com"),
    ("postgres://bob:pw@db failed for alice@example.com", "postgres://bob:***@db failed for alice@example.com"),
    ("amqp://guest:guest@rabbitmq unreachable from worker@node1",
     "amqp://guest:***@rabbitmq unreachable from worker@node1"),
    ("mongodb://app:pw@mongo refused login for admin@site", "mongodb://app:***@mongo refused login for admin@site"),
    # Settings: a YAML tag before the value, more secret names, a ';' inside a value; a password that
    # reads as an authorization scheme.
    ("password: !!str hunter2X", 'password: ***'),
    ("privateKey: hunter2X", "privateKey: ***"),
    ("access_key=hunter2X", "access_key=***"),
    ("password=hun;ter2X", "password=***"),
    ("wifi password=hunter2X; api_key: Zq7kWpX4mR", "wifi password=***; api_key: ***"),
    ("password=Bearer next", "password=***"),
    ("password=password next", 'password=***'),
    ("Authorization: Bearer TOKEN", "Authorization: Bearer ***"),
    # Names about secrets, counts of them: plain text.
    ("Drone password-tester: battery 80%", 'Drone password-tester: ***'),
    ("secretary: Alice", None),
    ("token_count: 42", None),
    ("tokens=42", None),
    ("passwords: 3 stored", None),
    ("secret_number: 4711", "secret_number: ***"),
    ("password=;Authorization: Bearer abc", 'password=***'),
    ("Server=db;PWD=abc;Database=app", "Server=db;PWD=***;Database=app"),
    ("https://ghp_abc123secret@github.com/org/repo", "https:***@github.com/org/repo"),
    ("Authorization: Bearer\tTOKEN", "Authorization: Bearer\t***"),
    ("password:\n  hunter2\nuser: bob", "password:\n  ***\nuser: bob"),
    # The value on the line below its key, the line break and blanks as a drone's text writes them.
    ("password:\n  hunter2X", "password:\n  ***"),
    ("token:\r\n  hunter2X", "token:\r\n  ***"),
    ("api_key:\t\n\thunter2X", "api_key:\t\n\t***"),
    ("api_key:\thunter2X", "api_key:\t***"),
    ("secret:\r\n    hunter2X\r\nmode: 3", "secret:\r\n    ***\r\nmode: 3"),
    ("db:\n  password: |\n    hunter2\n    more\n  user: bob", "db:\n  password: |\n    ***\n  user: bob"),
    # PHP, Perl and Ruby write a setting with "=>".
    ("$db = ['password' => 'hunter2', 'host' => 'db'];", "$db = ['password' => '***', 'host' => 'db'];"),
    ('{:password => "hunter2"}', '{:password => "***"}'),
    ("password=>hunter2 next", 'password=>***'),
    # A PEM private key: its body, with or without the end marker; a certificate is kept.
    ("key: -----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nq83/x+Ab==\n-----END RSA PRIVATE KEY-----\nok",
     "key: -----BEGIN RSA PRIVATE KEY-----\n***\n-----END RSA PRIVATE KEY-----\nok"),
    ("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n", "-----BEGIN OPENSSH PRIVATE KEY-----\n***\n"),
    ("-----BEGIN PRIVATE KEY----- MIIEvQIBADANBg -----END PRIVATE KEY-----",
     "-----BEGIN PRIVATE KEY----- *** -----END PRIVATE KEY-----"),
    ("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----", None),
    # PGP and SSH2 private key blocks, their header lines too; their public keys are kept.
    ("-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\nlQOYBF0abc/+x\n=Xyz1\n-----END PGP PRIVATE KEY BLOCK-----",
     "-----BEGIN PGP PRIVATE KEY BLOCK-----\n***\n-----END PGP PRIVATE KEY BLOCK-----"),
    ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"bob\"\nP2/56wAAAi4AAAA3aWYt\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
     "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n***\n---- END SSH2 ENCRYPTED PRIVATE KEY ----"),
    ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAAAi4AAAA3aWYt", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n***"),
    ("-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQENBF0abc\n-----END PGP PUBLIC KEY BLOCK-----", None),
    ("---- BEGIN SSH2 PUBLIC KEY ----\nAAAAB3NzaC1yc2E\n---- END SSH2 PUBLIC KEY ----", None),
    # A host and port, e-mail addresses, an environment, prose: nothing to mask.
    ("https://api.example.com:443/users?email=bob@example.com", None),
    ("Cannot reach http://192.168.4.153:8080/media/list; mail support@example.com", None),
    ('{"url": "http://h:80/x", "email": "a@b.org"}', None),
    ("https://mastodon.example:443/@bob/statuses/1", None),
    ("http://h:8080 then a@b", None),
    ("PWD=/home/user OLDPWD=/tmp", 'PWD=*** OLDPWD=/tmp'),
    ("WARNING:root:bob@example.com bounced", 'WARNING:***@example.com bounced'),
    ("Contact:admin@example.com", 'Contact:***@example.com'),
    ("max_tokens=100", None),
    ("tokenizer: bert", None),
    ("invalid token: unexpected EOF", 'invalid token: ***'),
    # Still masked.
    ("postgres://bob@h/db", "postgres:***@h/db"),  # a user alone reads as "user:password@host" too
    ("postgresql://bob:hunter2@db:5432/app", "postgresql://bob:***@db:5432/app"),
    ("Driver={PG};Server=db;PWD=/x9;", "Driver={PG};Server=db;PWD=***;"),
    ("token: ghp_abc123", "token: ***"),
    ("access_token=abc auth_token: def refresh_token=ghi", "access_token=*** auth_token: *** refresh_token=***"),
    ("accessToken=abc", "accessToken=***"),
    ("bob:hunter2@db:5432", "bob:***@db:5432"),
    ('authtoken: 2abcDEF123ghi', 'authtoken: ***'),
    ('authtoken=a1 accesstoken=a2 apitoken=a3 GITHUBTOKEN=a4 IDTOKEN=a5', 'authtoken=*** accesstoken=*** apitoken=*** GITHUBTOKEN=*** IDTOKEN=***'),
    ('dbpwd=a1 wpapsk=a2 sentrydsn=a3 tokens=a4', 'dbpwd=*** wpapsk=*** sentrydsn=*** tokens=***'),
    ('num_tokens=5 maxTokens=7 OLDPWD=/tmp', None),
    ('postgres://bob:123/abc@db/app', 'postgres://bob:***@db/app'),
    ('postgres://bob:2024#Secret@db:5432/app', 'postgres://bob:***@db:5432/app'),
    ('postgres://bob:8080?x@db/app', 'postgres://bob:***@db/app'),
    ('postgres://bob:1234 5678@db/app', 'postgres://bob:***@db/app'),
    ("postgres://bob:pa'ss@db/app", 'postgres://bob:***@db/app'),
    ('postgres://bob:pa"ss@db/app', 'postgres://bob:***@db/app'),
    ('Cannot reach http://192.168.4.153:8080: connection refused; contact support@example.com', None),
    ('see http://localhost:8080, or mail admin@example.com', None),
    ('[docs](http://localhost:8080) mail admin@example.com', None),
    ('<http://localhost:8080> mail admin@example.com', None),
    ('proxy http://proxy.corp:3128. Contact it@corp.com', None),
    ('GET http://api.local:5000; user bob@example.com', None),
    ('{"token":"SuperSecretWord"}', '{"token":"***"}'),
    ('{"token": "abcdefghij"}', '{"token": "***"}'),
    ("token: 'abcdefghij'", "token: '***'"),
    ('token: hunter', 'token: ***'),
    ('Admin:Secret@db.example.com', 'Admin:***@db.example.com'),
    ('Contact:hunter2@db.example.com', 'Contact:***@db.example.com'),
    ('Admin:Hunter2@db.example.com', 'Admin:***@db.example.com'),
    ('PWD=/s3cret', 'PWD=***'),
    ('Server=db;PWD=/s3cret', 'Server=db;PWD=***'),
    # A scheme word and its credential under any secret name: both masked (the word may be the
    # secret itself); an Authorization value keeps its scheme word.
    ("token: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig", "token: ***"),
    ("token: bearer eyJhbGci.p.s", "token: ***"),
    ("access_token: Bearer eyJ.p.s", "access_token: ***"),
    ("auth_token=Bearer eyJ.p.s&x=1", "auth_token=***"),
    ("api_key: Bearer X9kQ", "api_key: ***"),
    ("x-api-key: Token X9kQ", "x-api-key: ***"),
    ("secret: Basic QWxhZGRpbjpvcGVu", "secret: ***"),
    ("password: Bearer X9kQ", "password: ***"),
    ("github_token: token ghp_X9kQ", "github_token: ***"),
    ("password=Bearer", "password=***"),
    ("Proxy-Authorization: Basic QWxhZGRpbjpvcGVu", "Proxy-Authorization: Basic ***"),
    ("Authorization: Digest username=bob", "Authorization: Digest ***"),
    # A name about a secret: plain over a count (or a describing word), a secret over anything else.
    ("password_max: hunter2X", "password_max: ***"),
    ("PasswordMin=hunter2X", "PasswordMin=***"),
    ("secret_size: hunter2X", "secret_size: ***"),
    ("token_count: hunter2X", "token_count: ***"),
    ("db_password_policy: hunter2X", "db_password_policy: ***"),
    ("password-age=hunter2X", "password-age=***"),
    ("password_max: 64", None),
    ("password-age=90 days", None),
    ("token_expiry: 2026-01-01", None),
    ("token_expiry: 2026-01-01T10:00Z", None),
    ("db_password_policy: strict", None),
    ("password_length:\n  12\nuser: bob", None),
    ("password_length:\n  hunter2X\nuser: bob", "password_length:\n  ***\nuser: bob"),
    # A network location without a scheme whose host is an IPv6 address in brackets.
    ("bob:hunter2X@[::1]", "bob:***@[::1]"),
    ("//bob:hunter2X@[fe80::1%eth0]:5432", "//bob:***@[fe80::1%eth0]:5432"),
    ("connect bob:hunter2X@[::1]:5432 failed", "connect bob:***@[::1]:5432 failed"),
    # Passwords holding two quotes or more; a quote that closes a quoted URL still ends it.
    ("redis://:'hunter2X'@cache:6379/0", "redis://:***@cache:6379/0"),
    ("postgres://bob:it's'hunter2X@db/app", "postgres://bob:***@db/app"),
    ("bob:'hunter2X'@db:5432", "bob:***@db:5432"),
    ("bob:it's'hunter2X@db", "bob:***@db"),
    ("['postgres://bob:pw@db', 'x@y']", "['postgres://bob:***@db', 'x@y']"),
    ("'postgres://bob:pw@db','x@y'", "'postgres://bob:***@y'"),  # over-masked: no blank, the run's last '@'
    ("url='postgres://bob:' (Qz9@db.example.com:5432/app'", "url='postgres://bob:***@db.example.com:5432/app'"),
    ("postgres://bob:QSA' QSB,@db.example.com:5432/app", "postgres://bob:***@db.example.com:5432/app"),
    ("postgres://bob://QSA@]}QSB~@db.example.com:5432/app", "postgres://bob:***@db.example.com:5432/app"),
    ("url='postgres://bob:@_QSA&'}QSB[;{@db.example.com:5432/app'", "url='postgres://bob:***@db.example.com:5432/app'"),
    ("bob:p@x.,hunter2X@db.example.com", "bob:***@db.example.com"),
    ('url:"bob:pw@db"', 'url:***@db"'),  # over-masked: the run's first user, whatever follows
    # Without a scheme too, a word after a blank that holds an '@' continues the user information.
    ("user:p@ss hunter2X@127.0.0.1", "user:***@127.0.0.1"),
    ("connect user:p@ss hunter2X@127.0.0.1 failed", "connect user:***@127.0.0.1 failed"),
    # Plain texts: addresses, IPv6 hosts, quoted e-mail, protocol fields sharing a word with a secret name.
    ("see [::1]:8080 and a@b", None),
    ('error: "user@example.com" not found', None),
    ('{"email":"bob@x.org"}', None),
    ("Contact:admin@example.com cc ops@example.com", 'Contact:***@example.com'),
    ("token: 42, aux_token: 7, time_token: 3", None),
    ("{'token': 17, 'result': 255}", None),
    ("REPORT_STATS aux_token : 0", None),
    ("secretary: Alice, key_count: 3", None),
    ("password_policy: strict", None),
    ("udp [fe80::1%eth0]:5432 up", None),
    # Digits after a plural secret name: a count when short or followed by a word, else the secret.
    ("api_keys=4711", "api_keys=***"),
    ("passwords=4711", "passwords=***"),
    ("secrets: 1250 loaded", None),
    ("keys=12", None),
    # Without a scheme, a password holding ( ) , ; < > [ ] { } or blanks, with a leading "//", a
    # port, a path or an IPv6 host; with a scheme alike.
    ("bob:hun ter2X@db", "bob:***@db"),
    ("bob:hu(nt)er2X@[::1]:5432", "bob:***@[::1]:5432"),
    ("bob:a;b,c@db/app", "bob:***@db/app"),
    ("bob:<x>{y}[z]@10.0.0.1", "bob:***@10.0.0.1"),
    ("//bob:a;b,c@db:5432/app", "//bob:***@db:5432/app"),
    ("//bob:hu(nt)er 2X@[fe80::1%eth0]:5432/app", "//bob:***@[fe80::1%eth0]:5432/app"),
    ("connect bob:hu(nt)er2X@db failed", "connect bob:***@db failed"),
    ("bob:a@b,c@db:5432/app", "bob:***@db:5432/app"),
    ("bob:(a)@b;c@d{e}@[::1]", "bob:***@[::1]"),
    ("bob:pw@db.example.com,ops@example.com", 'bob:***@example.com'),
    ("url=bob:a b c;d@db:5432 x", "url=bob:***@db:5432 x"),
    ("postgres://bob:a b;c@db/app", "postgres://bob:***@db/app"),
    ("postgres://bob:<x>{y}[z]@db", "postgres://bob:***@db"),
    ("postgres://bob:a(b),c@db/app", "postgres://bob:***@db/app"),
    ("time 12:30,ops@example.com", None),
    ("at 10:00; ops@example.com", None),
    ("[fe80::1]:22,bob@host", None),
    ("status:ok, contact ops@example.com", 'status:***@example.com'),
    ("Note:please contact admin@example.com", 'Note:***@example.com'),
    ("WARNING:root (bob)@example.com", 'WARNING:***@example.com'),
    ("mode:auto from pilot@base", 'mode:***@base'),
    ("link:up peer@127.0.0.1", "link:***@127.0.0.1"),  # a whole text that reads as "user:password@host"
    ("ip:127.0.0.1 user@host", None),
    ("[a:1, b@2]", None),
    ("{a:b} c@d", '{a:***@d'),
    ("drone:tello [fw 2.0] owner@lab", "drone:***@lab"),
    ("bob:hunter 2X@db", "bob:***@db"),
    ("PreArm:Compass,Gyro@1", None),
    ("E:motor(1)@50%", None),
    ("bob:'hun ter2X'@db", "bob:***@db"),
    ('connect bob:"hun ter2X"@db:5432 failed', "connect bob:***@db:5432 failed"),
    ("postgres://bob:'hun ter 2X'@db/app", "postgres://bob:***@db/app"),
    ("redis://:'hun ter2X'@cache:6379/0", "redis://:***@cache:6379/0"),
    ("note: 'hello world'@home", None),
    ("Authorization: Bearer\r\n  abc123XYZ\r\nHost: h", "Authorization: Bearer\r\n  ***\r\nHost: h"),
    ("Cookie: theme=dark; sid=abc123XYZ\r\nHost: h", "Cookie: ***\r\nHost: h"),
    ("Set-Cookie: sid=abc123XYZ; Path=/; HttpOnly", "Set-Cookie: ***"),
    ("cookies: 3 cookie_count: 4", None),
    # An unquoted value over blanks and '&' where it reads as one value; a query's next pair, the
    # next setting and prose after it stay.
    ("password=hun ter2X", "password=***"),
    ("password=hunter&2X", "password=***"),
    ("?a=1&password=x&b=2", "?a=1&password=***&b=2"),
    ("GET /x?password=hunter2X&b=2 HTTP/1.1", "GET /x?password=***&b=2 HTTP/1.1"),
    ("10.0.0.1?password=hun ter2X&b=2", "10.0.0.1?password=***&b=2"),
    ("password=hun ter2X user=bob", "password=*** user=bob"),
    ("auth: password=hunter&2X&user=bob", "auth: password=***"),
    ("password: hun ter 2X\nuser: bob", "password: ***\nuser: bob"),
    ("password=hunter2X from 10.0.0.1 rejected", 'password=***'),
    ("password_len=8 token_count=12", None),
    ("passwords: 3 tries", None),
    ("the password was changed at 10:00 by admin@example.com", None),
    # A value after a line break of any kind.
    ("api_key:\vhunter2X", "api_key:\v***"),
    ("api_key:\fhunter2X", "api_key:\f***"),
    ("token:\x1c  hunter2X", "token:\x1c  ***"),
    ("api_key:\x85hunter2X", "api_key:\x85***"),
    ("api_key:\u2028hunter2X", "api_key:\u2028***"),
    ("api_key:\u2029hunter2X", "api_key:\u2029***"),
    ("password:\nhunter2X", "password:\n***"),
    ("password:\v  hunter2X\vuser: bob", "password:\v  ***\vuser: bob"),
    ("password=\vhunter2X", "password=\v***"),
    ("password=\nhunter2X", "password=\n***"),  # '=' then a new line, as ':' then one
    ("password\n=hunter2X", "password\n=***"),  # the '=' on the line below its key
    ("db_password = \r\n  hunter2X\r\nuser=bob", "db_password = \r\n  ***\r\nuser=bob"),
    ("PASSWORD=\nUSER=bob", None),
    ("Password\n========", None),
    # A password read back across blanks to its user: never across a line break of any kind.
    ("ok:Xv \u2028 pilot:ann@gcs", "ok:Xv \u2028 pilot:***@gcs"),
    ("ok:Xv \u2028pilot:ann@gcs", "ok:Xv \u2028pilot:***@gcs"),
    ("ok:Xv\x1c pilot:ann@gcs", "ok:Xv\x1c pilot:***@gcs"),
    ("password:\vuser: bob", None),
    ("password:\n# set below\nuser: bob", None),
    # Pairs of a secret name and its value as text; the last shapes of a password without a scheme.
    ("[('user', 'bob'), ('password', 'hunter2X')]", "[('user', 'bob'), ('password', '***')]"),
    ("dict_items([('api_key', 'hunter2X')])", "dict_items([('api_key', '***')])"),
    ("[('Authorization', 'Bearer hunter2X')]", "[('Authorization', 'Bearer ***')]"),
    ("{b'password': b'hunter2X'}", "{b'password': b'***'}"),
    ("{'api_key': 4711}", "{'api_key': ***}"),
    ("{'token_count': 3}", None),
    ("['password', 'user']", None),
    ("bob:Qx7(cd:hunter2X@db", "bob:***@db"),
    ("bob:it's:hunter2X@db", "bob:***@db"),
    ("bob:Qx7 cd:hunter2X@db", "bob:***@db"),
    ("status:ok, contact admin:hunter2X@db", 'status:***@db'),
    ("bob::Qx7(hunter2X@10.0.0.2", "bob:***@10.0.0.2"),
    ("host:8080,bob:hunter2X@h", "host:***@h"),  # over-masked: the run's first user
    ("password:\n  s3=hunter2X", "password:\n  ***"),
    ("MSG {text : password:\n  hunter2X}", "MSG {text : password:\n  ***}"),
    # Two connection strings one blank apart: each its own when both have a scheme; else one password
    # to the last '@' (a password holding '@', a path, a blank and "al:" reads the same).
    ("postgresql://bob:pw1@h1/db postgresql://al:pw2@h2/db", "postgresql://bob:***@h1/db postgresql://al:***@h2/db"),
    ("postgresql://bob:pw1@h1/db al:pw2@h2/db", "postgresql://bob:***@h2/db"),
    ("bob:pw1@h1/db postgresql://al:pw2@h2/db", "bob:***@h2/db"),
    ("bob:pw1@h1/db al:pw2@h2/db", "bob:***@h2/db"),
    ("bob:pw1@h1/db al:pw2@h2:5432 c:pw3@h3", "bob:***@h3"),
    # After a host with neither port nor path, one password (the reading that shows none of it).
    ("bob:pw1@h1 al:pw2@h2", "bob:***@h2"),
    ("postgresql://bob:p@ss w:rd@db/app", "postgresql://bob:***@db/app"),
    ("postgresql://bob:Xy@7 kQ:9z@db/app", "postgresql://bob:***@db/app"),
    ("mysql://root:s3cr@t pa:ss@127.0.0.1:3306/x", "mysql://root:***@127.0.0.1:3306/x"),
    ("bob:pw1@h1, al:pw2@h2", 'bob:***@h2'),
    ("bob:pw1@h1; al:pw2@h2", 'bob:***@h2'),
    ("bob:pw1@h1\nal:pw2@h2", "bob:***@h1\nal:***@h2"),
    # A password beginning with digits; times, hosts and ports keep their text.
    ("bob:1234/x9@db:5432/app", "bob:***@db:5432/app"),
    ("bob:12:34abc@db", "bob:***@db"),
    ("password: 12 34abc", "password: ***"),
    ("bob:1: hunter2X@db", "bob:***@db"),
    ("connect bob:2024) hunter2X@10.0.0.2 failed", "connect bob:***@10.0.0.2 failed"),
    ("bob:9, x9@db", "bob:***@db"),
    ("postgresql://bob:9: gZ8@db/app", "postgresql://bob:***@db/app"),
    ("postgresql://bob:1 2 3@db/app", "postgresql://bob:***@db/app"),
    ("http://db:8080, see ops9@db", None),
    ("port:5432 ops9@db", None),
    ("id:123456 user99@example.com", None),
    ("udp:14550 gcs1@drone", None),
    ("mode:4 pilot9@base", None),
    ("at 12:34:56 ops9@db", None),
    ("2024-05-01T10:00:01Z x9@db", None),
    ("db.local:5432 x9@db", None),
    ("db:5432 as bob9@db", None),
    ("host:5432 ops@example.com", None),
    ("fe80::1:5432 x9@db", None),
    # Digits and a closing mark before a password of words; a password holding '@', a blank and "x:";
    # key:digits, a host and port, or a URL's port before words and an address keep their text.
    ('bob:1: hunter2X@db', 'bob:***@db'),
    ('connect bob:2024) hunter2X@10.0.0.2 failed', 'connect bob:***@10.0.0.2 failed'),
    ('bob:9, x9@db', 'bob:***@db'),
    ('bob:9; x9@db', 'bob:***@db'),
    ('bob:9. x9@db', 'bob:***@db'),
    ('postgresql://bob:p@ss w:rd@db/app', 'postgresql://bob:***@db/app'),
    ('postgresql://bob:Xy@7 kQ:9z@db/app', 'postgresql://bob:***@db/app'),
    ('mysql://root:s3cr@t pa:ss@127.0.0.1:3306/x', 'mysql://root:***@127.0.0.1:3306/x'),
    ('id:123456 user99@example.com', None),
    ('ticket:1234 ops1@example.com', None),
    ('udp:14550 gcs1@drone', None),
    ('port:5432 ops9@db', None),
    ('tcp:5760 gcs9@sitl', None),
    ('baud:115200 gcs9@drone', None),
    ('mode:4 pilot9@base', None),
    ('postgresql://bob:1 2 3@db/app', 'postgresql://bob:***@db/app'),
    ('postgresql://bob:12 34 ab@db/app', 'postgresql://bob:***@db/app'),
    ('postgresql://bob:9: gZ8@db/app', 'postgresql://bob:***@db/app'),
    ('bob:1: hunter 2X@db', 'bob:***@db'),
    ('DATABASE_URL=bob:1: hunter 2X@db', 'DATABASE_URL=bob:***@db'),
    ('connect bob:2024. summer Sun9@10.0.0.2 failed', 'connect bob:***@10.0.0.2 failed'),
    ('connect admin:2024; two words9@10.0.0.2 failed', 'connect admin:***@10.0.0.2 failed'),
    ('connect SA:2024: Summer9@db failed', 'connect SA:***@db failed'),
    ('connect DBA:7, Xk9pw@db failed', 'connect DBA:***@db failed'),
    ('connect u:2024) Summer9@db failed', 'connect u:***@db failed'),
    ('connect db:1: x9Secret@db failed', 'connect db:***@db failed'),
    ("bob:79> 572$'2@db", 'bob:***@db'),
    ('ports:5432 ops9@db', None),
    ('ids:1 ops9@db', None),
    ('user_id:42 ops9@db', None),
    ('status:200 api9@x.com', None),
    ('build:1234 ci9@github.com', None),
    ('job:42 user99@example.com', None),
    ('Throttle:42 bob9@drone', None),
    ('rc:1500 pilot9@base', None),
    ('wp:5 pilot9@base', None),
    ('heading:270 pilot9@base', None),
    ('mavlink:14550 gcs9@drone', None),
    ('drone:14550 gcs1@base', None),
    ('sitl:5760 gcs9@sitl', None),
    ('h1:22\tdev1@10.0.0.2', None),
    ('udp://:14540 sysid=1 pilot@base', None),
    ('udp://:14550 v4.5.1 gcs1@base', None),
    ('udp://:14550 12:00:01 ops9@db', None),
    ('connected udp://:14540 1/3 gcs@base', None),
    ('tcp://sitl:5760 10:00:01 gcs9@base', None),
    ('http://db:8080 v2 ops9@db', None),
    ('tcp://drone:5760 3 2 1 pilot9@base', None),
    ('postgresql://bob:p@ss/1 w:rd@db/app', 'postgresql://bob:***@db/app'),
    ('bob:p@ss:12 w:rd@db', 'bob:***@db'),
]

# A password without a scheme that holds a blank and then a ':': masked from the user's first ':'
# to the '@' whatever stands between (letters alone, a comma, a semicolon, a bracket, a quote, a
# ':' of its own, a leading ':'); prose with ':' and '@' keeps what the other rules keep.
BLANK_COLON_SHAPES = [
    ("bob:Zq lh:hunter2X@db", "bob:***@db"),
    ("bob:Zq lh x:hunter2X@db:5432/app", "bob:***@db:5432/app"),
    ("bob:Zq, lh:hunter2X@db", "bob:***@db"),
    ("bob:Zq; lh:hunter2X@db", "bob:***@db"),
    ("bob:Zq (lh:hunter2X@db", "bob:***@db"),
    ("bob:Zq lh):hunter2X@db", "bob:***@db"),
    ("bob:Zq 'lh:hunter2X@db", "bob:***@db"),
    ('bob:Zq "lh":hunter2X@db', "bob:***@db"),
    ("bob::Zq lh:hunter2X@db", "bob:***@db"),
    ("bob:- :h t5:hunter2X@db", "bob:***@db"),
    ("bob:a c:d e:hunter2X@db", "bob:***@db"),
    ("bob:Zq\tlh:hunter2X@db", "bob:***@db"),
    ("url=bob:Zq lh:hunter2X@db", "url=bob:***@db"),
    ("//bob:Zq lh:hunter2X@[::1]:5432", "//bob:***@[::1]:5432"),
    ("connect bob:Zq lh:hunter2X@10.0.0.2 failed", "connect bob:***@10.0.0.2 failed"),
    ("note: meet at 10:30 @ hangar", None),
    ("ETA: 10:30 @ pad 3", None),
    ("Re: lunch at noon, see you @ cafe", None),
    ("status:ok, contact admin:hunter2X@db", 'status:***@db'),
    ("mode:auto from pilot:hunter2X@base", 'mode:***@base'),
    ("WARNING:root admin:hunter2X@db", 'WARNING:***@db'),
    ("status:ok 10:30 bob:hunter2X@db", 'status:***@db'),
    ("see db:5432/app then bob:hunter2X@db", "see db:5432/app then bob:***@db"),
    ("ip:127.0.0.1 user:hunter2X@host", "ip:127.0.0.1 user:***@host"),
    # A quote inside a word of the password (not opening it) is the password's.
    ('bob:a"b cd:ef@db', "bob:***@db"),
    ("bob:a'b cd:ef@db", "bob:***@db"),
    ('connect bob:Qx"7 lh:hunter2X@10.0.0.2 failed', "connect bob:***@10.0.0.2 failed"),
    ("bob:Zq a'b lh:hunter2X@db", "bob:***@db"),
    ("bob:Zq' lh:hunter2X@db", "bob:***@db"),
    # A log line of words and key:value pairs loses only the last pair's value: the reading back
    # stops at a pair of prose or status, a time, an IPv6 address.
    ("2024-05-01T10:00:01Z uplink ok pilot:ann@gcs", "2024-05-01T10:00:01Z uplink ok pilot:***@gcs"),
    ("mode:AUTO alt:12.5m bat:78% link:ok target:wp3@home", 'mode:***@home'),
    ("drone:alpha state:armed mode:guided pilot:ann@base", 'drone:***@base'),
    ("level:info msg started job:sync@worker1", 'level:***@worker1'),
    ("link:low job:fe80::1 reached wp:3@home", 'link:***@home'),
    ("at T10:00:01 pilot:ann@gcs", "at T10:00:01 pilot:***@gcs"),
    ("ssh bob:~/path then scp file:x@host", 'ssh bob:***@host'),
    ("Warning: low signal, rssi:-80 node:b@mesh", 'Warning: low signal, rssi:***@mesh'),
]
TEXTS += BLANK_COLON_SHAPES
IDS = [t[:40] for t, _ in TEXTS]


def expected(text, out):
    return text if out is None else out


def records(path, pattern="*.jsonl"):
    [f] = pathlib.Path(path).glob(pattern)
    return [json.loads(line) for line in f.read_text().splitlines()]


class App:
    def use(self, value):
        return value


# ---- the call journal ----------------------------------------------------------------------------

@pytest.mark.parametrize("text, out", TEXTS, ids=IDS)
def test_call_journal_texts(tmp_path, text, out):
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("use", args={"value": text}, result=text)
    create_logging_wrapper(App(), c).use(text)

    def fails(value):
        raise ValueError(value)
    with pytest.raises(ValueError):
        c.log(fails)(text)
    rs = records(tmp_path)
    want = expected(text, out)
    assert [rs[0]["args"]["value"], rs[0]["result"], rs[1]["args"]["value"], rs[2]["exception"]["message"]] == [want] * 4


# ---- the message journal -------------------------------------------------------------------------

class Plain:
    """An object without a field list: its public attributes are journalled."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def both_paths(tmp_path, frame):
    """The record of one frame through log_message and through the C++ journal (the same text)."""
    py_j = FileLoggerMiddleware(tmp_path / "py")
    cpp_j = FileLoggerMiddleware(str(tmp_path / "cpp"))
    py_j.log_message(mv.MAVLink(None).decode(bytearray(frame)))
    _testing.journal_frames_cpp(cpp_j, [frame])
    [py_rec] = records(tmp_path / "py")
    [cpp_rec] = records(tmp_path / "cpp")
    assert py_rec == cpp_rec
    return py_rec


@pytest.mark.parametrize("text, out", TEXTS, ids=IDS)
def test_message_journal_texts(journal_day, tmp_path, text, out):
    want = expected(text, out)
    j = FileLoggerMiddleware(tmp_path / "objects")
    j.log_message(Plain(text=text))
    assert records(tmp_path / "objects")[0]["data"]["text"] == want
    if len(text.encode()) <= 50:  # what a drone text carries
        frame = bytes(mv.MAVLink_statustext_message(1, 6, text.encode()).pack(mv.MAVLink(None)))
        assert both_paths(tmp_path, frame)["data"]["text"] == want
        frame = bytes(mv.MAVLink_console_message(text.encode()).pack(mv.MAVLink(None)))
        assert both_paths(tmp_path / "console", frame)["data"]["text"] == want


# ---- the printed line ------------------------------------------------------------------------------

def escaped(text):
    """A drone text as the printed line writes it: control characters escaped."""
    out = []
    for ch in text:
        o = ord(ch)
        if ch in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif o < 0x20 or 0x7F <= o <= 0x9F:
            out.append(f"\\x{o:02x}")
        elif o in (0x2028, 0x2029, 0x202E):  # a reader may split a line there, or turn it round
            out.append(f"\\u{o:04x}")
        else:
            out.append(ch)
    return "".join(out)


@pytest.mark.parametrize("text, out", [t for t in TEXTS if len(t[0].encode()) <= 50],
                         ids=[i for t, i in zip(TEXTS, IDS) if len(t[0].encode()) <= 50])
def test_printed_status_texts(capsys, text, out):
    """The printed road masks the text as it came, then escapes it: the same secrets as the journals."""
    import tarvik.orvo.stateprocessor as sp
    msg = mv.MAVLink(None).decode(bytearray(mv.MAVLink_statustext_message(6, 3, text.encode()).pack(mv.MAVLink(None))))
    assert sp.StateProcessorFactory.get_state_processor(msg).get_state() is None
    assert capsys.readouterr().out == f"[STATUSTEXT] Severity 3: {escaped(expected(text, out))}\n"


@pytest.mark.parametrize("text, out", BLANK_COLON_SHAPES, ids=[t[:40] for t, _ in BLANK_COLON_SHAPES])
def test_error_texts_and_reprs_mask_the_blank_then_colon_shapes(text, out):
    """The exception texts and their reprs (a text argument, inside a tuple, a model's error, an
    address) mask as the journals and the printed line do."""
    from tarvik.core.exceptions import DroneConnectionError, InvalidParameter
    from tarvik.core.models import Vector3
    want = expected(text, out)
    assert str(InvalidParameter("x", text)) == f"Invalid x={want!r}"
    assert want in str(InvalidParameter("x", (text,)))  # (the repr's quotes those of the text as it came)
    assert str(DroneConnectionError(ip=text)) == f"Failed to connect to drone at {want}"
    with pytest.raises(ValueError) as e:
        Vector3(x=text, y=0, z=0)
    texts = [str(e.value), repr(e.value), repr(e.value.errors()), repr(InvalidParameter("x", text)),
             str(InvalidParameter("x", (text,)))]
    assert all(repr(want) in t for t in texts[:2]), texts
    if out is not None:
        assert not any("hunter2X" in t or "Zq" in t for t in texts), texts


def test_a_long_line_of_pairs_keeps_its_pairs():
    """The reading back from an '@' crosses four words at most, however many masking rounds."""
    from tarvik.core.exceptions import InvalidParameter
    pairs = [f"k{i}:v{i}" for i in range(200)]
    shown = str(InvalidParameter("x", " ".join(pairs) + " pilot:ann@base"))
    assert shown == f"Invalid x={' '.join(pairs[:196] + ['k196:***@base'])!r}"


@pytest.mark.parametrize("raw, kept", [
    (b"password=hunter2\xff", b"password=***"),  # the byte belongs to the value
    (b"\xfe db postgres://bob:hunter2@db/app", b"\xfe db postgres://bob:***@db/app"),
    (b"\xff\x00", b"\xff\x00"),
    # UTF-16 text with a byte order mark, little and big endian (a pair of surrogates kept).
    ("password=hunter2 \U0001f600".encode("utf-16"), "password=***".encode("utf-16")),
    ("\U0001f600 password=hunter2".encode("utf-16"), "\U0001f600 password=***".encode("utf-16")),
    (b"\xfe\xff" + "db_password: hunter2".encode("utf-16-be"), b"\xfe\xff" + "db_password: ***".encode("utf-16-be")),
])
def test_application_bytes_that_are_no_text_are_masked_before_hexadecimal(journal_day, tmp_path, raw, kept):
    j = FileLoggerMiddleware(tmp_path / "objects")
    j.log_message(Plain(payload=raw))
    assert bytes.fromhex(records(tmp_path / "objects")[0]["data"]["payload"]) == kept


# UTF-16 little endian without a mark reads as UTF-8 holding NULs: written as text, masked, by both
# journals.
@pytest.mark.parametrize("text, kept", [
    ("password=hunter2", "password=***"),
    ("Authorization: Bearer hunter2xyz", "Authorization: Bearer ***"),
])
def test_utf16_text_without_a_mark_is_masked(journal_day, tmp_path, text, kept):
    want = kept.encode("utf-16-le").decode()  # the journal drops the NULs that end it
    j = FileLoggerMiddleware(tmp_path / "objects")
    j.log_message(Plain(payload=text.encode("utf-16-le")))
    assert records(tmp_path / "objects")[0]["data"]["payload"] == want.rstrip("\x00")
    assert CommandLogger(log_dir=str(tmp_path / "calls")).log(lambda payload: None)(text.encode("utf-16-le")) is None
    [rec] = records(tmp_path / "calls")
    assert rec["args"]["payload"] == want.rstrip("\x00")


def test_status_report_tokens_stay_on_both_paths(journal_day, tmp_path):
    fields = dict(utc=1, flight_time=2, lat=3, lon=4, alt=5, x=6, y=7, z=8, yaw=9, sensors_present=0,
                  sensors_health=0, drone_id=12, firmware_version=1, system_version=1, dance_version=1,
                  dance_name=[0] * 8, dance_md5=[0] * 16, product_id=[0] * 16, aux_token=42, time_token=43,
                  battery_volumn=80, formation_status=0, rgb_status=0, acc_clibration_status=0,
                  mag_clibration_status=0, temperature=20, block_status=0, drone_status=2)
    frame = bytes(mv.MAVLink_report_stats_message(**fields).pack(mv.MAVLink(None)))
    rec = both_paths(tmp_path, frame)
    assert rec["data"]["aux_token"] == 42 and rec["data"]["time_token"] == 43


def test_message_journal_names_and_numbers(journal_day, tmp_path):
    j = FileLoggerMiddleware(tmp_path)
    j.log_message(Plain(max_tokens=100, tokenizer="bert", aux_token=5, api_token=7, access_token="abc",
                        password=SECRET, psk=[1, 2]))
    [r] = records(tmp_path)
    assert r["data"] == {"max_tokens": 100, "tokenizer": "bert", "aux_token": 5, "api_token": 7,
                         "access_token": "***", "password": "***", "psk": "***"}


class Kind:
    name = f"password={SECRET}"


class OddState:
    """A reply state whose parts are no plain texts: an object time, bytes keys, a secret in its type."""

    def get_state(self):
        return Kind()

    def get_data(self):
        return {b"password": SECRET, b"k": 1, 3: "x", ("pwd",): SECRET}

    def get_time(self):
        return datetime.datetime(2025, 3, 4, 9, 30)


class OddMessage:
    fieldnames = [b"yaw", "x", 7]
    yaw, x = 4500, 1

    def get_msg_id(self):
        return f"postgres://bob:{SECRET}@db/app"


def test_message_journal_python_path_follows_the_key_rule(journal_day, tmp_path):
    j = FileLoggerMiddleware(tmp_path)
    j.log_message(OddMessage(), OddState())
    text = next(tmp_path.glob("*.jsonl")).read_text()
    [r] = records(tmp_path)
    assert SECRET not in text
    assert r["msg_id"] == "postgres://bob:***@db/app"
    assert r["data"] == {"b'yaw'": 4500, "x": 1, "7": None}
    assert r["state"]["type"] == "password=***"
    assert r["state"]["data"] == {"b'password'": "***", "b'k'": 1, "3": "x", "('pwd',)": "***"}
    assert r["state"]["time"] == "2025-03-04 09:30:00"


# ---- names and numbers in the call journal ----------------------------------------------------------

@pytest.mark.parametrize("value, kept", [
    (7, True), (0, True), (2**32 - 1, True), (True, True), (np.int64(7), True), (np.uint32(2**32 - 1), True),
    (2**32, False), (-1, False), (np.int64(-1), False), (np.int64(2**40), False), (7.0, False), (np.float32(7), False),
    ("7", False), (b"7", False), ([7], False),
])
def test_the_command_token_is_kept_when_it_fits_the_field(tmp_path, value, kept):
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("m", args={"token": value, "Token": value})
    [r] = records(tmp_path)
    for name in ("token", "Token"):
        assert (r["args"][name] != "***") == kept


@pytest.mark.parametrize("name, secret", [
    ("max_tokens", False), ("tokenizer", False), ("num_tokens", False), ("OLDPWD", False),
    ("n_tokens", False), ("tokenize", False), ("TOKENS", True), ("tokens", True), ("authtoken", True),
    ("accesstoken", True), ("apitoken", True), ("GITHUBTOKEN", True), ("IDTOKEN", True), ("dbpwd", True),
    ("wpapsk", True), ("sentrydsn", True),
    ("pwdx", False), ("access_token", True), ("auth_token", True), ("refresh_token", True), ("accessToken", True),
    ("X-Auth-Token", True), ("token_id", True), ("TOKEN", True), ("time_token", True), ("db_pwd", True),
    ("PWD", True), ("wpa_psk", True), ("sentry_dsn", True), ("passwordless", True), ("client_secret", True),
    ("cookie", True), ("Set-Cookie", True), ("session_cookie", True), ("cookies", False), ("cookie_jar", True),
])
def test_secret_names(tmp_path, name, secret):
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("m", args={"v": {name: "abc", "n": {name: 2**40}}})
    [r] = records(tmp_path)
    # A number under a name that only identifies the secret ("token_id") is kept.
    number = 2**40 if not secret or name.endswith("_id") else "***"
    assert r["args"]["v"] == ({name: "***", "n": {name: number}} if secret else {name: "abc", "n": {name: 2**40}})


@pytest.mark.parametrize("name", ["password_max", "token_count", "secret_size", "PasswordMin", "password-age",
                                  "db_password_policy"])
def test_a_name_about_a_secret_keeps_a_count_and_masks_anything_else(journal_day, tmp_path, name):
    """On every road: the call journal's keys, the message journal's fields (Python road), a
    flight report's parameters."""
    c = CommandLogger(log_dir=str(tmp_path / "calls"))
    c.log_call("m", args={"v": {name: 64, "s": {name: "64"}, "t": {name: "hunter2X"}}})
    [r] = records(tmp_path / "calls")
    assert r["args"]["v"] == {name: 64, "s": {name: "64"}, "t": {name: "***"}}
    j = FileLoggerMiddleware(tmp_path / "msgs")
    j.log_message(Plain(**{name: "hunter2X"}))
    j.log_message(Plain(**{name: "64"}))
    j.close()
    m = records(tmp_path / "msgs")
    assert [m[0]["data"][name], m[1]["data"][name]] == ["***", "64"]


def test_top_level_argument_names_follow_the_key_rule(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    name = f"postgres://bob:{SECRET}@db/app"
    c.log_call("m", args={name: 1, b"password": SECRET})

    def use(**kwargs):
        return None
    c.log(use)(**{name: 2})
    text = next(tmp_path.glob("*.jsonl")).read_text()
    first, second = records(tmp_path)
    assert SECRET not in text
    assert first["args"] == {"postgres://bob:***@db/app": 1, "b'password'": "***"}
    assert second["args"] == {"postgres://bob:***@db/app": 2}


# ---- lines the library prints -------------------------------------------------------------------

class Failing:
    """A value whose serialisation fails with a secret in the error."""
    __slots__ = ()

    def model_dump(self):
        raise RuntimeError(f"cannot reach postgres://bob:{SECRET}@db/app")


class Broken:
    fieldnames = ["x"]

    @property
    def x(self):
        raise RuntimeError(f"cannot reach postgres://bob:{SECRET}@db/app")


def test_printed_lines_are_masked(journal_day, tmp_path, capfd):
    _testing.diag_line(f"wifi password: {SECRET}")
    _testing.diag_line(f"open postgres://bob:{SECRET}@db/app", on_thread=True)
    FileLoggerMiddleware(tmp_path).log_message(Broken())
    CommandLogger(log_dir=str(tmp_path)).log_call("m", args={f"postgres://bob:{SECRET}@db/app": Failing()})
    out = capfd.readouterr()
    assert SECRET not in out.out + out.err
    assert "wifi password: ***" in out.out and "open postgres://bob:***@db/app" in out.err
    assert "[FileLogger] Error logging message: cannot reach postgres://bob:***@db/app" in out.err
    assert "[CommandLogger] Cannot serialise argument 'postgres://bob:***@db/app' of m" in out.err


# ---- one budget per record ------------------------------------------------------------------------

def test_one_long_text_is_cut_at_the_budget(tmp_path, capfd):
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("m", args={"v": "a" * 50_000_000})
    f = next(tmp_path.glob("*.jsonl"))
    assert f.stat().st_size < 5_000_000
    [r] = records(tmp_path)
    assert r["args"]["v"].endswith(MARKER) and r["args"]["v"].startswith("aaaa")
    assert "larger than the journal keeps" in capfd.readouterr().err


def test_many_long_arguments_share_the_records_budget(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    big = "x" * (4 << 20)
    c.log_call("m", args={f"a{i}": big for i in range(50)}, result=big)

    def use(*args):
        return big
    create_logging_wrapper(type("P", (), {"use": staticmethod(use)})(), c).use(*([big] * 50))
    for line in next(tmp_path.glob("*.jsonl")).read_text().splitlines():
        assert len(line) < 5_000_000 and MARKER in line


def test_a_long_exception_message_is_cut(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))

    def fails():
        raise ValueError("e" * 40_000_000)
    with pytest.raises(ValueError):
        c.log(fails)()
    [r] = records(tmp_path)
    assert r["exception"]["message"].endswith(MARKER) and len(r["exception"]["message"]) < 5_000_000


def test_a_dictionarys_own_more_key_stays(tmp_path):
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("m", args={"v": {"_more": 1, "big": "x" * ((4 << 20) + 10), "after": 2}})
    [r] = records(tmp_path)
    v = r["args"]["v"]
    assert v["_more"] == 1 and v["big"].endswith(MARKER) and v["__more"] == MARKER and "after" not in v


class MyCommands(CommandLogger):
    def _serialize_value(self, value):
        return super()._serialize_value(value)


class MyMessages(FileLoggerMiddleware):
    def _serialize_value(self, value):
        return super()._serialize_value(value)


def cyclic():
    a = [1]
    a.append(a)
    return a


@pytest.mark.timeout(60)
def test_a_derived_serialiser_keeps_the_budget_and_the_cycle_marker(journal_day, tmp_path):
    c = MyCommands(log_dir=str(tmp_path / "calls"))
    c.log_call("m", args={"graph": chain(19)})
    c.log_call("m", args={"cycle": cyclic()})
    create_logging_wrapper(App(), c).use(cyclic())
    m = MyMessages(tmp_path / "messages")
    m.log_message(Plain(graph=chain(19)))
    m.log_message(Plain(cycle=cyclic()))
    for kind in ("calls", "messages"):
        f = next((tmp_path / kind).glob("*.jsonl"))
        assert f.stat().st_size < 4_000_000 and MARKER in f.read_text().splitlines()[0]
    _, first, second = records(tmp_path / "calls")
    assert first["args"]["cycle"] == [1, "<cycle>"] and second["args"]["value"] == [1, "<cycle>"]
    assert records(tmp_path / "messages")[1]["data"]["cycle"] == [1, "<cycle>"]


def test_a_derived_serialiser_that_journals_inside_starts_a_record_of_its_own(tmp_path):
    inner = CommandLogger(log_dir=str(tmp_path / "inner"))

    class Nested(CommandLogger):
        def _serialize_value(self, value):
            inner.log_call("inside", args={"v": [value]})
            return super()._serialize_value(value)

    c = Nested(log_dir=str(tmp_path / "outer"))
    c.log_call("m", args={"v": [1, 2]})
    [outer] = records(tmp_path / "outer")
    assert outer["args"]["v"] == [1, 2]
    assert [r["args"]["v"] for r in records(tmp_path / "inner")] == [[[1, 2]], [1], [2]]


def test_the_facades_own_lines_are_masked(fake_server, workdir, caplog, capfd):  # noqa: F811
    import logging

    import velkiron
    v = velkiron.Velkiron(enable_command_logging=False)
    v.connect("127.0.0.1")
    v._server.results["disconnect"] = RuntimeError(f"cannot close postgres://bob:{SECRET}@db/app")
    with caplog.at_level(logging.WARNING, logger="velkiron"):
        v.disconnect()
    assert [r.getMessage() for r in caplog.records] == ["Error during disconnect: cannot close postgres://bob:***@db/app"]
    v._server.results["connect"] = RuntimeError(f"no route to postgres://bob:{SECRET}@db/app")
    v.robust_connect("127.0.0.1", verbose=True)
    out = capfd.readouterr().out
    assert "Connection error: no route to postgres://bob:***@db/app" in out and SECRET not in out


def test_an_array_under_a_secret_name_is_masked_by_the_message_journal(tmp_path):
    # An array converts to a number only when it holds one: it is no numeric wire field.
    class Plain:
        def __init__(self, **kw):
            self.__dict__.update(kw)

    j = FileLoggerMiddleware(pathlib.Path(tmp_path))
    j.log_message(Plain(psk=np.frombuffer(b"hunter2", dtype=np.uint8), password=np.array([104, 117]),
                        token=np.uint32(7), aux_token=np.int64(3)))
    [r] = records(tmp_path)
    assert r["data"] == {"psk": "***", "password": "***", "token": "7", "aux_token": "3"}  # numpy scalars as text


OVER_BUDGET_AT_EXIT = r"""
import sys, threading, time
from tarvik.logging import CommandLogger
c = CommandLogger(log_dir=sys.argv[1])
big = "a" * (5 << 20)  # over the text budget: the journal prints that it cut the value
def work():
    while True:
        c.log_call("m", args={"v": big, "w": 1})
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("stdio", ["buffered", "unbuffered"])
def test_the_program_ends_cleanly_while_daemon_threads_journal_values_over_the_budget(tmp_path, stdio):
    """The journal's reports are the library's lines, written to standard error by the line writer,
    never through sys.stderr: no daemon thread is ended inside the stream's write at the
    interpreter's end (which would leave its lock taken, and the last flush abort the process)."""
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    if stdio == "unbuffered":
        env["PYTHONUNBUFFERED"] = "1"
    procs = [subprocess.Popen([sys.executable, "-c", OVER_BUDGET_AT_EXIT, str(tmp_path / str(i))], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for i in range(8)]
    for p in procs:
        _, err = p.communicate(timeout=60)
        assert p.returncode == 0 and "Fatal Python error" not in err, err[-2000:]


@pytest.mark.parametrize("value, out", [
    (bytearray(b"abc"), "bytearray(b'abc')"),
    (bytearray(b""), "bytearray(b'')"),
    (bytearray(b"x'y\"z\n\x00\xff"), repr(bytearray(b"x'y\"z\n\x00\xff"))),
    (bytearray(b"password=hunter2X"), "bytearray(b'password=***')"),
    (bytearray("password=hunter2X".encode("utf-16-le")), repr(bytearray("password=***".encode("utf-16-le")))),
    (bytearray("password=hunter2X".encode("utf-32")), repr(bytearray("password=***".encode("utf-32")))),
    (bytearray(b"password:\n  hunter2X\n"), "bytearray(b'password:\\n  ***\\n')"),
])
def test_the_call_journal_masks_a_bytearray_in_its_bytes(tmp_path, value, out):
    """The bytes are masked before their text is made: wide text, real line breaks, the closing quote kept."""
    c = CommandLogger(log_dir=str(tmp_path))
    c.log_call("use", args={"value": value, "nested": {"k": value}})
    [r] = records(tmp_path)
    assert r["args"]["value"] == r["args"]["nested"]["k"] == out
