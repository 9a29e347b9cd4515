#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "tarvik/logging/journal/journal_file.hpp"
#include "tarvik/core/secret_text.hpp"
#include "tarvik/core/secret_text.hpp"
#include "tarvik/core/value.hpp"

namespace lg = tarvik::logging;

namespace {

struct MaskCase {
  const char* text;
  const char* masked;  // nullptr: nothing to mask
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class MaskedSecrets : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskedSecrets, MasksWhereTheSecretStands) {
  const MaskCase& c = GetParam();
  std::optional<std::string> got = tarvik::secrets::masked_secrets(c.text);
  if (!c.masked) {
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.masked);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskedSecrets,
    ::testing::Values(
        MaskCase{"postgres://bob:hunter2@db.local:5432/app", "postgres://bob:***@db.local:5432/app"},
        MaskCase{"see postgresql://bob:p@ss@h/db and more", "see postgresql://bob:***@h/db and more"},
        MaskCase{"a=rtsp://u:x@h/1 b=http://v:y@k", "a=rtsp://u:***@h/1 b=http://v:***@k"},
        MaskCase{"host=h user=bob password=hunter2 dbname=app", "host=h user=bob password=*** dbname=app"},
        MaskCase{"password = 'hun ter\\'2' port=5", "password = '***' port=5"},
        MaskCase{"http://h/x?user=a&PASSWORD=zz&y=1", "http://h/x?user=a&PASSWORD=***&y=1"},
        MaskCase{"Account(user='bob', password='hunter2', n=1)", "Account(user='bob', password='***', n=1)"},
        MaskCase{"{'db_password': 'hunter2', 'x': 1}", "{'db_password': '***', 'x': 1}"},
        MaskCase{"wifi psk=abc", "wifi psk=***"},
        MaskCase{"http://host:8080/path", nullptr},            // no user information
        // A user without a password: from the scheme's ':' (it reads as "user:password@host" too).
        MaskCase{"postgres://bob@h/db", "postgres:***@h/db"},
        MaskCase{"bob://Qz9@db.example.com", "bob:***@db.example.com"},
        MaskCase{"(bob://Qz9@x@db.example.com)", "(bob:***@db.example.com)"},
        MaskCase{"postgres://@db", nullptr},
        MaskCase{"http://h/a@b", nullptr},                     // '@' in the path
        // After a scheme every '@' ends the user information, whatever the host is (libpq's socket
        // form, a port or path at once, encoded, non-ASCII, a template, bracketed or quoted).
        MaskCase{"postgresql://bob:pw@/db?host=/var/run/postgresql", "postgresql://bob:***@/db?host=/var/run/postgresql"},
        MaskCase{"postgres://bob:pw@:5432/db", "postgres://bob:***@:5432/db"},
        MaskCase{"postgres://bob:pw@%2Fvar%2Frun/db", "postgres://bob:***@%2Fvar%2Frun/db"},
        MaskCase{"postgres://bob:pw@\xc3\xbcn\xc3\xaf.example/db", "postgres://bob:***@\xc3\xbcn\xc3\xaf.example/db"},
        MaskCase{"postgres://bob:pw@${PGHOST}/db", "postgres://bob:***@${PGHOST}/db"},
        MaskCase{"(postgres://bob:pw@(db))", "(postgres://bob:***@(db))"},
        MaskCase{"postgres://bob:pw@*", "postgres://bob:***@*"},
        // Without a scheme, a host that is a place though no plain name.
        MaskCase{"bob:pw@/db", "bob:***@/db"},
        MaskCase{"bob:pw@%2Frun", "bob:***@%2Frun"},
        // A password holding '/', '#', '?', a blank, '<' or '>': the authority runs to the last '@'.
        MaskCase{"postgresql://bob:Ab3/dE+9@db:5432/app", "postgresql://bob:***@db:5432/app"},
        MaskCase{"open('postgresql://bob:a#b?c d<e>f@db/app')", "open('postgresql://bob:***@db/app')"},
        MaskCase{"http://h:1/x then ftp://u:p@h", "http://h:1/x then ftp://u:***@h"},  // one URL, not two
        MaskCase{"http://h/x then mail a@b", nullptr},
        MaskCase{"password: hunter2", "password: ***"},
        MaskCase{"wifi password:hunter2\nnext", "wifi password:***\nnext"},
        MaskCase{"Host: h\r\nAuthorization: Bearer abc.def\r\n", "Host: h\r\nAuthorization: Bearer ***\r\n"},
        MaskCase{"authorization=Basic Ym9iOnB3", "authorization=Basic ***"},
        // Connection strings without a scheme, a URL's network location, ODBC.
        MaskCase{"bob:hunter2@db:5432", "bob:***@db:5432"},
        MaskCase{"SplitResult(scheme='postgres', netloc='bob:hunter2@db', path='/app')",
                 "SplitResult(scheme='postgres', netloc='bob:***@db', path='/app')"},
        MaskCase{"Driver={PG};Server=db;UID=bob;PWD=hunter2;Database=app", "Driver={PG};Server=db;UID=bob;PWD=***;Database=app"},
        MaskCase{"DRIVER=x;Pwd={hun;ter2};", "DRIVER=x;Pwd={***};"},
        MaskCase{"git@github.com:org/repo", nullptr},
        MaskCase{"mailto:bob@example.com", nullptr},
        // More secret names, any case, as any key.
        MaskCase{"passphrase=a pwd=b TOKEN=c api_key=d apikey=e Private_Key=f X-Api-Key=g",
                 "passphrase=*** pwd=*** TOKEN=*** api_key=*** apikey=*** Private_Key=*** X-Api-Key=***"},
        MaskCase{"{'access_token': 'abc', \"private_key\": \"k\"}", "{'access_token': '***', \"private_key\": \"***\"}"},
        MaskCase{"passwordless=1", "passwordless=***"},        // the key holds a secret name
        MaskCase{"mypassword_hint", nullptr},
        MaskCase{"password=***", nullptr},                     // already masked
        MaskCase{"x=1 y=2", nullptr},
        MaskCase{"a: b, c@d e", nullptr},
        // A password holding '@': masked whole, up to the '@' that ends the user information.
        MaskCase{"postgresql://bob:p@ss#word@db:5432/app", "postgresql://bob:***@db:5432/app"},
        MaskCase{"postgresql://bob:p@ss?word@db:5432/app", "postgresql://bob:***@db:5432/app"},
        MaskCase{"postgresql://bob:p@ss/word@db:5432/app", "postgresql://bob:***@db:5432/app"},
        MaskCase{"postgresql://bob:p@ss<word@db:5432/app", "postgresql://bob:***@db:5432/app"},
        MaskCase{"postgresql://bob:p@ss>word@db:5432/app", "postgresql://bob:***@db:5432/app"},
        MaskCase{"postgresql://bob:p@ss word@db:5432/app", "postgresql://bob:***@db:5432/app"},
        // After the '@' that ends the user information, a blank and a word without '@' are prose.
        MaskCase{"cannot reach postgres://bob:pw@db/app; mail dba@example.com",
                 "cannot reach postgres://bob:***@db/app; mail dba@example.com"},
        MaskCase{"postgres://bob:pw@db/app failed, ask @ops on slack",
                 "postgres://bob:***@db/app failed, ask @ops on slack"},
        MaskCase{"redis://:pw@cache:6379/0 and smtp user ops@example.com",
                 "redis://:***@cache:6379/0 and smtp user ops@example.com"},
        // A bare word after the '@' and a later '@' before a host: one password.
        MaskCase{"postgres://bob:p@ss my word@db/app", "postgres://bob:***@ss my word@db/app"},
        MaskCase{"mysql://root:s3cr@t pass phrase@127.0.0.1:3306/x", "mysql://root:***@t pass phrase@127.0.0.1:3306/x"},
        MaskCase{"postgres://bob:pw@db failed, ask @ops on slack", "postgres://bob:***@db failed, ask @ops on slack"},
        // An empty password or no host after a URL's '@': its user information runs to the line's last '@'.
        MaskCase{"open postgresql://bob:@apunZZ$ @apunZZ$ krZZxk@db:5432/app now", "open postgresql://bob:***@db:5432/app now"},
        MaskCase{"open postgresql://bob:@abc @abc def@db:5432/app now", "open postgresql://bob:***@db:5432/app now"},
        MaskCase{"open postgresql://bob:pw@$x yz@db:5432/app now", "open postgresql://bob:***@db:5432/app now"},
        // Digits after a URL's user before a host with a port or path: a password's over up to four words.
        MaskCase{"postgresql://bob:2102 cZ@db:5432 now", "postgresql://bob:***@db:5432 now"},
        MaskCase{"postgresql://bob:1401: 34Y h6802 ddkXc@db:5432 now", "postgresql://bob:***@db:5432 now"},
        // A number before an '@' in its word is a password's, not a port.
        MaskCase{"x bob:114@440 YX:3@h2/db", "x bob:***@h2/db"},
        // A time's T stands between digits and its Z last: "7ZZTZZ" is no time.
        MaskCase{"connect bob:7ZZTZZZZZZZ ZZZZZZZZ$ Za9@127.0.0.1 failed", "connect bob:***@127.0.0.1 failed"},
        MaskCase{"password => 'x1'", "password => '***'"},
        MaskCase{"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----",
                 "-----BEGIN EC PRIVATE KEY-----\n***\n-----END EC PRIVATE KEY-----"},
        MaskCase{"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF0abc\n-----END PGP PRIVATE KEY BLOCK-----",
                 "-----BEGIN PGP PRIVATE KEY BLOCK-----\n***\n-----END PGP PRIVATE KEY BLOCK-----"},
        MaskCase{"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAAAi4A\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
                 "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n***\n---- END SSH2 ENCRYPTED PRIVATE KEY ----"},
        MaskCase{"postgresql://bob:Xy@7>k9@db:5432/app", "postgresql://bob:***@db:5432/app"},
        MaskCase{"postgres://bob:ab://cd@db/app", "postgres://bob:***@db/app"},
        MaskCase{"'postgres://bob:pw@db', 'x@y'", "'postgres://bob:***@db', 'x@y'"},  // a quote ends it
        MaskCase{"https://ghp_abc123secret@github.com/org/repo", "https:***@github.com/org/repo"},
        // A host and port is no password; nothing outside the user information is masked.
        MaskCase{"https://api.example.com:443/users?email=bob@example.com", nullptr},
        MaskCase{"Cannot reach http://192.168.4.153:8080/media/list; mail support@example.com", nullptr},
        MaskCase{"{\"url\": \"http://h:80/x\", \"email\": \"a@b.org\"}", nullptr},
        MaskCase{"https://mastodon.example:443/@bob/statuses/1", nullptr},
        MaskCase{"http://[::1]:8080/x?to=a@b", nullptr},
        MaskCase{"PWD=/home/user OLDPWD=/tmp", "PWD=*** OLDPWD=/tmp"},
        MaskCase{"WARNING:root:bob@example.com bounced", "WARNING:***@example.com bounced"},
        MaskCase{"Contact:admin@example.com", "Contact:***@example.com"},
        MaskCase{"max_tokens=100 tokenizer: bert", nullptr},
        MaskCase{"invalid token: unexpected EOF", "invalid token: ***"},
        // The protocol's counters as the library prints a message's data.
        MaskCase{"SF_Plane_time data: {'token': 7, 'plane_id': 1}", nullptr},
        MaskCase{"REPORT_STATS {aux_token : 0, time_token : 4294967295, x : 0}", nullptr},
        // The command's token and words of letters after it are kept; anything else is masked.
        MaskCase{"token: 12 ok", nullptr},
        MaskCase{"Token: 3 acked", nullptr},
        MaskCase{"token: 12, result: 255", nullptr},
        MaskCase{"token: 12 hunter2X", "token: ***"},
        MaskCase{"token: 4294967296 ok", "token: ***"},
        MaskCase{"{'token': 4294967296, 'plane_id': 1}", "{'token': ***, 'plane_id': 1}"},
        MaskCase{"GET /x?token=12345 HTTP/1.1", "GET /x?token=***"},
        MaskCase{"{'token': '12345'}", "{'token': '***'}"},
        MaskCase{"token: ghp_abc123 access_token: abc", "token: *** access_token: ***"},
        MaskCase{"Authorization: Bearer\tTOKEN", "Authorization: Bearer\t***"},
        MaskCase{"password:\n  hunter2\nuser: bob", "password:\n  ***\nuser: bob"},
        MaskCase{"- password: >-\n    hun\n    ter2\n\n  user: bob", "- password: >-\n    ***\n\n  user: bob"},
        MaskCase{"password:\nuser: bob", nullptr},
        // Names written as one word, URL passwords that begin like a port or hold a quote, a URL
        // before prose, a quoted or single-word token, labels, PWD after ODBC's ';'.
        MaskCase{"authtoken: 2abcDEF123ghi", "authtoken: ***"},
        MaskCase{"authtoken=a1 accesstoken=a2 apitoken=a3 GITHUBTOKEN=a4 IDTOKEN=a5", "authtoken=*** accesstoken=*** apitoken=*** GITHUBTOKEN=*** IDTOKEN=***"},
        MaskCase{"dbpwd=a1 wpapsk=a2 sentrydsn=a3 tokens=a4", "dbpwd=*** wpapsk=*** sentrydsn=*** tokens=***"},
        MaskCase{"num_tokens=5 maxTokens=7 OLDPWD=/tmp", nullptr},
        MaskCase{"postgres://bob:123/abc@db/app", "postgres://bob:***@db/app"},
        MaskCase{"postgres://bob:2024#Secret@db:5432/app", "postgres://bob:***@db:5432/app"},
        MaskCase{"postgres://bob:8080?x@db/app", "postgres://bob:***@db/app"},
        MaskCase{"postgres://bob:1234 5678@db/app", "postgres://bob:***@db/app"},
        MaskCase{"postgres://bob:pa'ss@db/app", "postgres://bob:***@db/app"},
        MaskCase{"postgres://bob:pa\"ss@db/app", "postgres://bob:***@db/app"},
        MaskCase{"Cannot reach http://192.168.4.153:8080: connection refused; contact support@example.com", nullptr},
        MaskCase{"see http://localhost:8080, or mail admin@example.com", nullptr},
        MaskCase{"[docs](http://localhost:8080) mail admin@example.com", nullptr},
        MaskCase{"<http://localhost:8080> mail admin@example.com", nullptr},
        MaskCase{"proxy http://proxy.corp:3128. Contact it@corp.com", nullptr},
        MaskCase{"GET http://api.local:5000; user bob@example.com", nullptr},
        MaskCase{"{\"token\":\"SuperSecretWord\"}", "{\"token\":\"***\"}"},
        MaskCase{"{\"token\": \"abcdefghij\"}", "{\"token\": \"***\"}"},
        MaskCase{"token: 'abcdefghij'", "token: '***'"},
        MaskCase{"token: hunter", "token: ***"},
        MaskCase{"Admin:Secret@db.example.com", "Admin:***@db.example.com"},
        MaskCase{"Contact:hunter2@db.example.com", "Contact:***@db.example.com"},
        MaskCase{"Admin:Hunter2@db.example.com", "Admin:***@db.example.com"},
        MaskCase{"PWD=/s3cret", "PWD=***"},
        MaskCase{"Server=db;PWD=/s3cret", "Server=db;PWD=***"},
        // Without a scheme, a password holding ( ) , ; < > [ ] { } or blanks: masked whole, with a
        // leading "//", a port, a path, an IPv6 host; with a scheme alike.
        MaskCase{"bob:hun ter2X@db", "bob:***@db"},
        MaskCase{"bob:hu(nt)er2X@[::1]:5432", "bob:***@[::1]:5432"},
        MaskCase{"bob:a;b,c@db/app", "bob:***@db/app"},
        MaskCase{"bob:<x>{y}[z]@10.0.0.1", "bob:***@10.0.0.1"},
        MaskCase{"//bob:a;b,c@db:5432/app", "//bob:***@db:5432/app"},
        MaskCase{"//bob:hu(nt)er 2X@[fe80::1%eth0]:5432/app", "//bob:***@[fe80::1%eth0]:5432/app"},
        MaskCase{"connect bob:hu(nt)er2X@db failed", "connect bob:***@db failed"},
        MaskCase{"bob:a@b,c@db:5432/app", "bob:***@db:5432/app"},
        MaskCase{"bob:(a)@b;c@d{e}@[::1]", "bob:***@[::1]"},
        MaskCase{"bob:pw@db.example.com,ops@example.com", "bob:***@example.com"},
        MaskCase{"url=bob:a b c;d@db:5432 x", "url=bob:***@db:5432 x"},
        MaskCase{"dsn=bob:a b c;d@db:5432 x", "dsn=***"},
        MaskCase{"postgres://bob:a b;c@db/app", "postgres://bob:***@db/app"},
        MaskCase{"postgres://bob:<x>{y}[z]@db", "postgres://bob:***@db"},
        MaskCase{"postgres://bob:a(b),c@db/app", "postgres://bob:***@db/app"},
        // ... but a time, an IPv6 address, a label and prose before an address keep their text.
        MaskCase{"time 12:30,ops@example.com", nullptr},
        MaskCase{"at 10:00; ops@example.com", nullptr},
        MaskCase{"[fe80::1]:22,bob@host", nullptr},
        MaskCase{"status:ok, contact ops@example.com", "status:***@example.com"},
        MaskCase{"Note:please contact admin@example.com", "Note:***@example.com"},
        MaskCase{"WARNING:root (bob)@example.com", "WARNING:***@example.com"},
        // Across a blank, prose before an address whose word reads as no piece of a password.
        MaskCase{"mode:auto from pilot@base", "mode:***@base"},
        MaskCase{"ip:127.0.0.1 user@host", nullptr},
        MaskCase{"[a:1, b@2]", nullptr},
        MaskCase{"{a:b} c@d", "{a:***@d"},
        // A whole text or a quoted string that is "user:password@host", blanks in the password: from
        // the ':' to the last '@', whatever it holds (over-masked where it reads both ways).
        MaskCase{"bob:pa ss word@db.example.com", "bob:***@db.example.com"},
        MaskCase{"connecting to 'bob:pa ss word@db.example.com' failed", "connecting to 'bob:***@db.example.com' failed"},
        MaskCase{"x \"//bob:p'a s)s@db:5432/app\" y", "x \"//bob:***@db:5432/app\" y"},
        MaskCase{"connect('bob:pa\\' s\\\\s@db')", "connect('bob:***@db')"},
        MaskCase{"link:up peer@127.0.0.1", "link:***@127.0.0.1"},
        MaskCase{"drone:tello [fw 2.0] owner@lab", "drone:***@lab"},
        // ... but not a line of pairs, two user informations, a number or a port first, nor prose.
        MaskCase{"mode:AUTO link:ok target:wp3 9@home", "mode:***@home"},
        MaskCase{"'note:ok pilot:x y9@base'", "'note:***@base'"},
        MaskCase{"bob:pw1@h1, al:p w2@h2", "bob:***@h2"},
        MaskCase{"port:5432 ops9@db", nullptr},
        MaskCase{"db:5432/app x@db", nullptr},
        MaskCase{"'bob: ok x@db'", nullptr},
        MaskCase{"('a:b', 'c d@e')", "('a:***@e')"},
        MaskCase{"'status:ok, contact ops@example.com'", "'status:***@example.com'"},
        MaskCase{"bob:hunter 2X@db", "bob:***@db"},
        // A drone's text with brackets or commas before an '@' and a number that is no host.
        MaskCase{"PreArm:Compass,Gyro@1", nullptr},
        MaskCase{"E:motor(1)@50%", nullptr},
        MaskCase{"a:1,b@2", nullptr},
        // A quoted password holding blanks, with a scheme or without.
        MaskCase{"bob:'hun ter2X'@db", "bob:***@db"},
        MaskCase{"connect bob:\"hun ter2X\"@db:5432 failed", "connect bob:***@db:5432 failed"},
        MaskCase{"postgres://bob:'hun ter 2X'@db/app", "postgres://bob:***@db/app"},
        MaskCase{"redis://:'hun ter2X'@cache:6379/0", "redis://:***@cache:6379/0"},
        MaskCase{"//bob:'a b'@[::1]:5432", "//bob:***@[::1]:5432"},
        MaskCase{"note: 'hello world'@home", nullptr},
        // A credential on a folded line below its scheme word; every cookie of a Cookie header.
        MaskCase{"Authorization: Bearer\r\n  abc123XYZ\r\nHost: h", "Authorization: Bearer\r\n  ***\r\nHost: h"},
        MaskCase{"token: Bearer\n  abc123XYZ", "token: ***"},
        MaskCase{"Authorization: Bearer\nnext: 1", "Authorization: ***\nnext: 1"},
        MaskCase{"Cookie: theme=dark; sid=abc123XYZ\r\nHost: h", "Cookie: ***\r\nHost: h"},
        MaskCase{"Set-Cookie: sid=abc123XYZ; Path=/; HttpOnly", "Set-Cookie: ***"},
        MaskCase{"session_cookie=abc123XYZ", "session_cookie=***"},
        MaskCase{"cookies: 3 cookie_count: 4", nullptr},
        MaskCase{"f(x:1,y)@z", "f(x:***@z"},  // a run's first user: its digits may be a password's
        // A value on the line below its key keeps the marks that close a container opened before
        // the key on its line.
        MaskCase{"PLANE_STATUS {wifi : 0, extend : password:\n  hunter2X}", "PLANE_STATUS {wifi : 0, extend : password:\n  ***}"},
        MaskCase{"[f(a, password:\n  hunter2X)]", "[f(a, password:\n  ***)]"},
        MaskCase{"password:\n  hunter2X}", "password:\n  ***"},
        MaskCase{"{x: password:\n  hun{ter}", "{x: password:\n  ***"},
        // A pair of a secret name and its value, as a tuple or list of two shows it; a dict's
        // bytes keys and values; a bare value after a quoted key keeps its container's marks.
        MaskCase{"[('user', 'bob'), ('password', 'hunter2X')]", "[('user', 'bob'), ('password', '***')]"},
        MaskCase{"dict_items([('api_key', 'hunter2X')])", "dict_items([('api_key', '***')])"},
        MaskCase{"odict_items([('password', 'hunter2X')])", "odict_items([('password', '***')])"},
        MaskCase{"[('Authorization', 'Bearer hunter2X')]", "[('Authorization', 'Bearer ***')]"},
        MaskCase{"[[\"password\", \"hunter2X\"]]", "[[\"password\", \"***\"]]"},
        MaskCase{"[(b'password', b'hunter2X')]", "[(b'password', b'***')]"},
        MaskCase{"('password', 4711)", "('password', ***)"},
        MaskCase{"('token', 7)", nullptr},
        MaskCase{"('token_count', 3)", nullptr},
        MaskCase{"['password', 'user', 'email']", nullptr},
        MaskCase{"['password', 'user']", nullptr},
        MaskCase{"[['a', 1], ['password', 'hunter2X']]", "[['a', 1], ['password', '***']]"},
        MaskCase{"[('password', 'a\nhunter2X')]", "[('password', '***')]"},
        MaskCase{"('password', 'a\nb') and ('x', 'y')", "('password', '***') and ('x', 'y')"},
        MaskCase{"('password', 'a\nb and more", nullptr},
        MaskCase{"('a', 'password', 'hunter2X')", nullptr},
        MaskCase{"{b'user': b'bob', b'password': b'hunter2X'}", "{b'user': b'bob', b'password': b'***'}"},
        MaskCase{"{'api_key': 4711}", "{'api_key': ***}"},
        MaskCase{"{\"password\": 4711, \"x\": 1}", "{\"password\": ***, \"x\": 1}"},
        MaskCase{"{'token_count': 3}", nullptr},
        // Without a scheme, a password holding a bracket, a comma, a semicolon or a quote and then a
        // ':', or beginning with ':': masked from the user's first ':' to the '@'.
        MaskCase{"bob:Qx7(cd:e@db", "bob:***@db"},
        MaskCase{"bob:Qx7,cd:e@db:5432", "bob:***@db:5432"},
        MaskCase{"dsn bob:a;b:c@10.0.0.2 x", "dsn bob:***@10.0.0.2 x"},
        MaskCase{"bob:it's:x@db", "bob:***@db"},
        MaskCase{"bob::Qx7(cd@db", "bob:***@db"},
        MaskCase{"in drone 0 (bob::Qx(7@10.0.0.2)", "in drone 0 (bob:***@10.0.0.2)"},
        MaskCase{"host:8080,bob:pw@h", "host:***@h"},  // over-masked: the run's first user
        MaskCase{"[fe80::1]:22,bob:pw@h", "[fe80::1]:22,bob:***@h"},
        MaskCase{"time 12:30,ops:pw@db", "time 12:30,ops:***@db"},
        // Blanks and then a ':' in it: across words that read as pieces of a password.
        MaskCase{"bob:Qx7 cd:e@db", "bob:***@db"},
        MaskCase{"connect bob:Qx7 a1 cd:e@db:5432 failed", "connect bob:***@db:5432 failed"},
        MaskCase{"status:ok, contact admin:pw@db", "status:***@db"},
        MaskCase{"ip:127.0.0.1 user:pw@host", "ip:127.0.0.1 user:***@host"},
        MaskCase{"at 10:30 bob:pw@db", "at 10:30 bob:***@db"},
        // Any words between the user's ':' and the one before the '@' (letters alone too), a comma,
        // a semicolon, a bracket, a quote or a ':' of the password's own among them, a leading ':'.
        MaskCase{"bob:Zq lh:x@db", "bob:***@db"},
        MaskCase{"bob:Zq lh x:x@db:5432/app", "bob:***@db:5432/app"},
        MaskCase{"bob:Zq, lh:x@db", "bob:***@db"},
        MaskCase{"bob:Zq; lh:x@db", "bob:***@db"},
        MaskCase{"bob:Zq (lh:x@db", "bob:***@db"},
        MaskCase{"bob:Zq 'lh:x@db", "bob:***@db"},
        MaskCase{"bob::Zq lh:x@db", "bob:***@db"},
        MaskCase{"bob:- :h t5:x@db", "bob:***@db"},
        MaskCase{"bob:a c:d e:f@db", "bob:***@db"},
        MaskCase{"dsn bob:x,y9 A:::,9@db:5432 x", "dsn bob:***@db:5432 x"},
        MaskCase{"connect url=bob:Zq\tlh:x@10.0.0.2 failed", "connect url=bob:***@10.0.0.2 failed"},
        // Prose: a word that leads to an address, a label, a time, an address, a host and port.
        MaskCase{"mode:auto from pilot:x@base", "mode:***@base"},
        MaskCase{"WARNING:root admin:pw@db", "WARNING:***@db"},
        MaskCase{"status:ok 10:30 bob:pw@db", "status:***@db"},
        MaskCase{"see db:5432/app then bob:pw@db", "see db:5432/app then bob:***@db"},
        MaskCase{"note: meet at 10:30 @ hangar", nullptr},
        MaskCase{"ETA: 10:30 @ pad 3", nullptr},
        // A quote inside a word of the password (not opening it) is the password's.
        MaskCase{"bob:a\"b cd:ef@db", "bob:***@db"},
        MaskCase{"bob:a'b cd:ef@db", "bob:***@db"},
        MaskCase{"bob:Zq a'b lh:x@db", "bob:***@db"},
        MaskCase{"bob:Zq' lh:x@db", "bob:***@db"},
        MaskCase{"say \"bob:Zq lh:x@db\"", "say \"bob:***@db\""},
        MaskCase{"note:'all good' pilot:x@base", "note:***@base"},
        // Four words back in all; a pair of prose or status, a time, an IPv6 address stops the reading.
        MaskCase{"x:Zq bob:Zq a:b c:d e:f@db", "x:***@db"},
        MaskCase{"y:Zq bob:Zq a:b c:d e:f g:h@db", "y:Zq bob:***@db"},
        MaskCase{"2024-05-01T10:00:01Z uplink ok pilot:ann@gcs", "2024-05-01T10:00:01Z uplink ok pilot:***@gcs"},
        MaskCase{"mode:AUTO alt:12.5m bat:78% link:ok target:wp3@home",
                 "mode:***@home"},
        MaskCase{"drone:alpha state:armed mode:guided pilot:ann@base",
                 "drone:***@base"},
        MaskCase{"level:info msg started job:sync@worker1", "level:***@worker1"},
        MaskCase{"link:low job:fe80::1 reached wp:3@home", "link:***@home"},
        MaskCase{"ip 2001:db8::1 ok bob:Zq lh:x@db", "ip 2001:db8::1 ok bob:***@db"},
        MaskCase{"state:Armed, mode:x lh:y@db", "state:***@db"},
        MaskCase{"ssh bob:~/path then scp file:x@host", "ssh bob:***@host"},
        MaskCase{"bob:Zq \xe2\x80\xa8 lh:x@db", "bob:Zq \xe2\x80\xa8 lh:***@db"},
        MaskCase{"bob:Zq \xe2\x80\xa8lh:x@db", "bob:Zq \xe2\x80\xa8lh:***@db"},
        MaskCase{"bob:Zq\xc2\x85 lh:x@db", "bob:Zq\xc2\x85 lh:***@db"},
        // Blanks and a quote or bracket in it: from the user's first ':' to the '@', any words between.
        MaskCase{"bob:Zq 0'_Kj9@db", "bob:***@db"},
        MaskCase{"bob:Zqr\" qo5Kj9@localhost", "bob:***@localhost"},
        MaskCase{"bob:Zq %pR6)X'k$N|Kj9@localhost", "bob:***@localhost"},
        MaskCase{"dsn bob:ab cd(e@10.0.0.2 x", "dsn bob:***@10.0.0.2 x"},
        MaskCase{"mode:auto from pilot@base", "mode:***@base"},
        // An unquoted value over blanks and '&' where it reads as one value; a query's next pair, the
        // next setting and prose after it stay.
        MaskCase{"password=hun ter2X", "password=***"},
        MaskCase{"password=hunter&2X", "password=***"},
        MaskCase{"?a=1&password=x&b=2", "?a=1&password=***&b=2"},
        MaskCase{"GET /x?password=hunter2X&b=2 HTTP/1.1", "GET /x?password=***&b=2 HTTP/1.1"},
        MaskCase{"10.0.0.1?password=hun ter2X&b=2", "10.0.0.1?password=***&b=2"},
        MaskCase{"password=hun ter2X user=bob", "password=*** user=bob"},
        MaskCase{"auth: password=hunter&2X&user=bob", "auth: password=***"},
        // An unquoted value runs to the end of its run without blanks, a quote, a bracket or a
        // comma in it; the marks that close the structure around the setting stay.
        MaskCase{"login failed password=^']Qz9;(9", "login failed password=***"},
        MaskCase{"login failed password=B:^'}j^4Qz9t user=bob", "login failed password=*** user=bob"},
        MaskCase{"password: <_',Qz9", "password: ***"},
        MaskCase{"Authorization: Bearer 7f4;,%6-'ds,3hQz9", "Authorization: Bearer ***"},
        MaskCase{"api_key=2').Qz9<@)v6k{&x=1", "api_key=***"},
        MaskCase{"password=;\"EQz9,pHv4c", "password=***"},
        MaskCase{"password=\"%\"~d!;Qz9m", "password=***"},
        MaskCase{"password=[^}\"]G:*Qz9t", "password=***"},
        MaskCase{"password==)jbky/'5H]Qz9", "password=***"},
        MaskCase{"password=hunter2, user=bob", "password=***, user=bob"},
        MaskCase{"Config(user='bob', password=hunter2)", "Config(user='bob', password=***)"},
        MaskCase{"password=None, user=bob", nullptr},
        MaskCase{"Config(user='bob', password=None)", nullptr},
        MaskCase{"password=None,user=bob", nullptr},
        MaskCase{"api_key=null, x=1", nullptr},
        MaskCase{"password: None, user: bob", nullptr},
        MaskCase{"token=None,", nullptr},
        MaskCase{"password=None,Qz9", "password=***"},
        MaskCase{"password: hun ter 2X\nuser: bob", "password: ***\nuser: bob"},
        MaskCase{"password=hunter2X from 10.0.0.1 rejected", "password=***"},
        MaskCase{"['host=h password=hunter2X', 'postgresql://localhost/db']", "['host=h password=***', 'postgresql://localhost/db']"},
        MaskCase{"'password=hun ter2X' then 'b/2'", "'password=***' then 'b/2'"},
        MaskCase{"assert token == 5 and x == 'a#'", nullptr},
        MaskCase{"password_len=8 token_count=12", nullptr},
        MaskCase{"passwords: 3 tries", nullptr},
        MaskCase{"the password was changed at 10:00 by admin@example.com", nullptr},
        // A value after a line break of any kind.
        MaskCase{"api_key:\vhunter2X", "api_key:\v***"},
        MaskCase{"api_key:\fhunter2X", "api_key:\f***"},
        MaskCase{"token:\x1c  hunter2X", "token:\x1c  ***"},
        MaskCase{"api_key:\xc2\x85hunter2X", "api_key:\xc2\x85***"},
        MaskCase{"api_key:\xe2\x80\xa8hunter2X", "api_key:\xe2\x80\xa8***"},
        MaskCase{"api_key:\xe2\x80\xa9hunter2X", "api_key:\xe2\x80\xa9***"},
        MaskCase{"password:\nhunter2X", "password:\n***"},
        MaskCase{"password:\v  hunter2X\vuser: bob", "password:\v  ***\vuser: bob"},
        MaskCase{"password=\vhunter2X", "password=\v***"},
        MaskCase{"password=\nhunter2X", "password=\n***"},
        MaskCase{"password=\r\n  hunter2X\r\nuser=bob", "password=\r\n  ***\r\nuser=bob"},
        MaskCase{"password\n=hunter2X", "password\n=***"},
        MaskCase{"password \xe2\x80\xa8 = hunter2X", "password \xe2\x80\xa8 = ***"},
        MaskCase{"PASSWORD=\nUSER=bob", nullptr},
        MaskCase{"password=\n# set below\nuser=bob", nullptr},
        MaskCase{"Password\n========", nullptr},
        MaskCase{"password:\vuser: bob", nullptr},
        MaskCase{"password=\vuser: bob", nullptr},
        MaskCase{"mode: 3\xe2\x80\xa8  password:\xe2\x80\xa8    hunter2X\xe2\x80\xa8  user: bob",
                 "mode: 3\xe2\x80\xa8  password:\xe2\x80\xa8    ***\xe2\x80\xa8  user: bob"},
        MaskCase{"password:\n# set below\nuser: bob", nullptr},
        // Two connection strings one blank apart: each keeps its own when both have a scheme; else one
        // password runs to the last '@' ("bob:pw1@h1/db al:pw2@h2/db" reads as a password holding '@', a
        // path, a blank and "al:" would: over-masked, none shown). A comma, "; " or a line break parts them.
        MaskCase{"postgresql://bob:pw1@h1/db postgresql://al:pw2@h2/db", "postgresql://bob:***@h1/db postgresql://al:***@h2/db"},
        MaskCase{"postgresql://bob:pw1@h1/db al:pw2@h2/db", "postgresql://bob:***@h2/db"},
        MaskCase{"bob:pw1@h1/db postgresql://al:pw2@h2/db", "bob:***@h2/db"},
        MaskCase{"bob:pw1@h1/db al:pw2@h2/db", "bob:***@h2/db"},
        MaskCase{"bob:pw1@h1:5432/db  al:pw2@h2:5432/db", "bob:***@h2:5432/db"},
        MaskCase{"bob:pw1@h1/db al:pw2@h2:5432 c:pw3@h3", "bob:***@h3"},
        MaskCase{"postgresql://bob:pw1@h1:5432 al:pw2@h2/db", "postgresql://bob:***@h2/db"},
        // After a host with neither port nor path a "user:pw@" word may be the password's own: one
        // password, the reading that shows none of it.
        MaskCase{"bob:pw1@h1 al:pw2@h2", "bob:***@h2"},
        MaskCase{"bob:p@ss w:rd@db", "bob:***@db"},
        MaskCase{"postgresql://bob:p@ss w:rd@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"postgresql://bob:Xy@7 kQ:9z@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"mysql://root:s3cr@t pa:ss@127.0.0.1:3306/x", "mysql://root:***@127.0.0.1:3306/x"},
        MaskCase{"bob:pw1@h1, al:pw2@h2", "bob:***@h2"},
        MaskCase{"bob:pw1@h1; al:pw2@h2", "bob:***@h2"},
        MaskCase{"bob:pw1@h1\nal:pw2@h2", "bob:***@h1\nal:***@h2"},
        MaskCase{"user:p@ss word@db", "user:***@db"},
        // A password beginning with digits (before a '/', '?' or '#' that an '@' follows, as in a URL).
        MaskCase{"bob:1234/x9@db:5432/app", "bob:***@db:5432/app"},
        MaskCase{"bob:1234?x9@db", "bob:***@db"},
        MaskCase{"//bob:1234#x9@db", "//bob:***@db"},
        MaskCase{"bob:12:34abc@db", "bob:***@db"},
        MaskCase{"password: 12 34abc", "password: ***"},
        // Digits, a closing mark and a blank: a password too, with or without a scheme.
        MaskCase{"bob:1: hunter2X@db", "bob:***@db"},
        MaskCase{"connect bob:2024) hunter2X@10.0.0.2 failed", "connect bob:***@10.0.0.2 failed"},
        MaskCase{"bob:9, x9@db", "bob:***@db"},
        MaskCase{"bob:9; x9@db", "bob:***@db"},
        MaskCase{"bob:9. x9@db", "bob:***@db"},
        MaskCase{"bob:12| x9@db", "bob:***@db"},
        MaskCase{"postgresql://bob:9: gZ8@db/app", "postgresql://bob:***@db/app"},
        // Digits over blanks after a scheme's user, up to an '@' before a host with a port or a path.
        MaskCase{"postgresql://bob:1 2 3@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"postgresql://bob:12 34 ab@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"http://db:8080 see ops@x.org", nullptr},
        MaskCase{"http://db:8080, see ops9@db", nullptr},
        MaskCase{"see http://localhost:8080, ops9@db", nullptr},
        MaskCase{"postgresql://db:5432 as bob9@db", nullptr},
        // Times, hosts and ports, IPv6 addresses and key:value prose before an '@' keep their text.
        MaskCase{"at 12:34 ops9@db", nullptr},
        MaskCase{"at 12:34:56 ops9@db", nullptr},
        MaskCase{"2024-05-01T10:00:01Z x9@db", nullptr},
        MaskCase{"2024-05-01T10:00:01+02:00 x9@db", nullptr},
        MaskCase{"T10:00 x9@db", nullptr},
        MaskCase{"db.local:5432 x9@db", nullptr},
        MaskCase{"localhost:5432 x9@db", nullptr},
        MaskCase{"db:5432 as bob9@db", nullptr},
        // Digits and a closing mark before a password of words; a password holding '@', a blank and
        // "x:"; key:digits, a host and port, or a URL's port before words and an address keep their text.
        MaskCase{"bob:1: hunter2X@db", "bob:***@db"},
        MaskCase{"connect bob:2024) hunter2X@10.0.0.2 failed", "connect bob:***@10.0.0.2 failed"},
        MaskCase{"bob:9, x9@db", "bob:***@db"},
        MaskCase{"bob:9; x9@db", "bob:***@db"},
        MaskCase{"bob:9. x9@db", "bob:***@db"},
        MaskCase{"postgresql://bob:p@ss w:rd@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"postgresql://bob:Xy@7 kQ:9z@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"mysql://root:s3cr@t pa:ss@127.0.0.1:3306/x", "mysql://root:***@127.0.0.1:3306/x"},
        MaskCase{"id:123456 user99@example.com", nullptr},
        MaskCase{"ticket:1234 ops1@example.com", nullptr},
        MaskCase{"udp:14550 gcs1@drone", nullptr},
        MaskCase{"port:5432 ops9@db", nullptr},
        MaskCase{"tcp:5760 gcs9@sitl", nullptr},
        MaskCase{"baud:115200 gcs9@drone", nullptr},
        MaskCase{"mode:4 pilot9@base", nullptr},
        MaskCase{"postgresql://bob:1 2 3@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"postgresql://bob:12 34 ab@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"postgresql://bob:9: gZ8@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"bob:1: hunter 2X@db", "bob:***@db"},
        MaskCase{"DATABASE_URL=bob:1: hunter 2X@db", "DATABASE_URL=bob:***@db"},
        MaskCase{"connect bob:2024. summer Sun9@10.0.0.2 failed", "connect bob:***@10.0.0.2 failed"},
        MaskCase{"connect admin:2024; two words9@10.0.0.2 failed", "connect admin:***@10.0.0.2 failed"},
        MaskCase{"connect SA:2024: Summer9@db failed", "connect SA:***@db failed"},
        MaskCase{"connect DBA:7, Xk9pw@db failed", "connect DBA:***@db failed"},
        MaskCase{"connect u:2024) Summer9@db failed", "connect u:***@db failed"},
        MaskCase{"connect db:1: x9Secret@db failed", "connect db:***@db failed"},
        MaskCase{"bob:79> 572$'2@db", "bob:***@db"},
        MaskCase{"ports:5432 ops9@db", nullptr},
        MaskCase{"ids:1 ops9@db", nullptr},
        MaskCase{"user_id:42 ops9@db", nullptr},
        MaskCase{"status:200 api9@x.com", nullptr},
        MaskCase{"build:1234 ci9@github.com", nullptr},
        MaskCase{"job:42 user99@example.com", nullptr},
        MaskCase{"Throttle:42 bob9@drone", nullptr},
        MaskCase{"rc:1500 pilot9@base", nullptr},
        MaskCase{"wp:5 pilot9@base", nullptr},
        MaskCase{"heading:270 pilot9@base", nullptr},
        MaskCase{"mavlink:14550 gcs9@drone", nullptr},
        MaskCase{"drone:14550 gcs1@base", nullptr},
        MaskCase{"sitl:5760 gcs9@sitl", nullptr},
        MaskCase{"h1:22\tdev1@10.0.0.2", nullptr},
        MaskCase{"udp://:14540 sysid=1 pilot@base", nullptr},
        MaskCase{"udp://:14550 v4.5.1 gcs1@base", nullptr},
        MaskCase{"udp://:14550 12:00:01 ops9@db", nullptr},
        MaskCase{"connected udp://:14540 1/3 gcs@base", nullptr},
        MaskCase{"tcp://sitl:5760 10:00:01 gcs9@base", nullptr},
        MaskCase{"http://db:8080 v2 ops9@db", nullptr},
        MaskCase{"tcp://drone:5760 3 2 1 pilot9@base", nullptr},
        MaskCase{"postgresql://bob:p@ss/1 w:rd@db/app", "postgresql://bob:***@db/app"},
        MaskCase{"bob:p@ss:12 w:rd@db", "bob:***@db"},
        MaskCase{"db:5432/app bob9@db", nullptr},
        MaskCase{"host:5432 ops@example.com", nullptr},
        MaskCase{"api.example.com:443/users?email=bob9@example.com", "api.example.com:***@example.com"},
        MaskCase{"[fe80::1]:5432 x9@db", nullptr},
        MaskCase{"fe80::1:5432 x9@db", nullptr},
        MaskCase{"retries:3 then ops9@db", nullptr},
        // A number after a key of one before an address ("key:digits word@host") keeps its text.
        MaskCase{"port:5432 ops9@db", nullptr},
        MaskCase{"id:123456 user99@example.com", nullptr},
        MaskCase{"ticket:1234 ops1@example.com", nullptr},
        MaskCase{"udp:14550 gcs1@drone", nullptr},
        MaskCase{"tcp:5760 gcs9@sitl", nullptr},
        MaskCase{"baud:115200 gcs9@drone", nullptr},
        MaskCase{"mode:4 pilot9@base", nullptr},
        MaskCase{"GPS:3 fix9@x", nullptr},
        MaskCase{"PR:1234 dev1@github.com", nullptr},
        MaskCase{"a:1 b2@c", nullptr},
        // A user information in a run without blanks whose password holds a quote, a bracket or a
        // comma: from the user's ':' to the run's last '@', whatever it holds.
        MaskCase{"connecting to bob:pa\"Qz9,word@db.example.com", "connecting to bob:***@db.example.com"},
        MaskCase{"bob:a'b]c@d,e@10.0.0.2:5432 failed", "bob:***@10.0.0.2:5432 failed"},
        MaskCase{"url='bob:Qz9'x(@db'", "url='bob:***@db'"},
        MaskCase{"(bob:[Qz9\",@[::1]:5432)", "(bob:***@[::1]:5432)"},
        MaskCase{"h:8080,bob:pa\"Qz9@db", "h:***@db"},  // over-masked: the run's first user
        MaskCase{"bob:12,Qz9\"x@db", "bob:***@db"},
        // An empty password part and then more (found by fuzzing): masked to the run's last '@' too.
        MaskCase{"connecting to bob:@::Zg...;;;...passwo@db.example.com", "connecting to bob:***@db.example.com"},
        MaskCase{"bob:x@;;;y:z@db", "bob:***@db"},
        MaskCase{"bob:x;@::y;z@db.example.com", "bob:***@db.example.com"},
        MaskCase{"bob:0[:@db.example.com", "bob:***@db.example.com"},
        MaskCase{"bob:1}Z1@>Z}:Z%Za[c@db.example.com", "bob:***@db.example.com"},
        MaskCase{"bob:@b:.Zp0,cZ@db.example.com", "bob:***@db.example.com"},
        MaskCase{"url='bob:'ZcZ-Za:@db'", "url='bob:***@db'"},
        MaskCase{"bob:pw@db:5432,ops@x.org", "bob:***@x.org"},
        // The run's first user after any mark (both shown whole before); a URL inside a word is
        // passed over for a user after it.
        MaskCase{"ok x)bob:p(w@db.example.com", "ok x)bob:***@db.example.com"},
        MaskCase{"see @h:8080:bob:pa\"Qz9@db", "see @h:***@db"},
        MaskCase{"10:30postgres://';@host=Z:8080{a@b.org", "10:30postgres://';@host=Z:***@b.org"},
        // Digits and a closing mark after a user's ':' are no port when the run goes on to an '@'
        // and a host (shown whole before); an escaped quote never closes a URL; a host ends before
        // a repr's escape.
        MaskCase{"x,bob:6)SecretPw@db.example.com", "x,bob:***@db.example.com"},
        MaskCase{"(bob:95,Qz9.$:@db.example.com)", "(bob:***@db.example.com)"},
        MaskCase{"a;SA:66;Qz9h8c!@db.example.com", "a;SA:***@db.example.com"},
        MaskCase{"connect('redis://bob:5?Qz9_2\"f@10.0.0.2')", "connect('redis://bob:***@10.0.0.2')"},
        MaskCase{"{\"url\": \"postgres://SA:}]@xsQz9\\\";f\\\"@db/app\"}", "{\"url\": \"postgres://SA:***@db/app\"}"},
        MaskCase{"('[u_1:__8~Qz9>\"d@db.example.com\\'',)", "('[u_1:***@db.example.com\\'',)"},
        // Missing values and numbers under names that only count or identify are kept.
        MaskCase{"password: None", nullptr},
        MaskCase{"password=null api_key: false", nullptr},
        MaskCase{"api_key_id=42 tokens_used=1200 token_ttl: 3600", nullptr},
        MaskCase{"api_key_id=Qz9x", "api_key_id=***"},
        // A word with a quote among the words of an unquoted value read over blanks is one of them.
        MaskCase{"password=hun ' ter2X next", "password=***"},
        MaskCase{"password=a \"b\" Qz9x", "password=***"},
        MaskCase{"api_key=k1 it's Qz9z", "api_key=***"}));

TEST(SecretNames, ShortWordsAtAWordsEnd) {
  for (const char* n : {"token", "TOKEN", "access_token", "auth-token", "refresh_token", "accessToken", "XAuthToken",
                        "token_id", "api_key", "db_password", "passwordless", "db_pwd", "PWD", "wpa_psk", "sentry_dsn",
                        "authtoken", "accesstoken", "apitoken", "GITHUBTOKEN", "IDTOKEN", "dbpwd", "wpapsk",
                        "sentrydsn", "tokens", "TOKENS", "authTokens"})
    EXPECT_TRUE(lg::is_secret_name(n)) << n;
  for (const char* n : {"max_tokens", "num_tokens", "n_tokens", "maxTokens", "tokenizer", "tokenize", "OLDPWD", "pwdx",
                        "detokenize", "x", ""})
    EXPECT_FALSE(lg::is_secret_name(n)) << n;
}

TEST(SecretNames, NamesAboutASecretArePlainOnlyOverWhatTheyTell) {
  // A name about a secret is a secret name: its value is plain only when it reads as a count (or,
  // under a describing word, a word of letters).
  struct Row {
    const char* name;
    int about;
    const char* value;
    bool plain;
  };
  for (const Row& r : {Row{"password_max", 1, "64", true}, Row{"password_max", 1, "hunter2X", false},
                       Row{"PasswordMin", 1, "8", true}, Row{"token_count", 1, "hunter2X", false},
                       Row{"secret_size", 1, "", false}, Row{"password-age", 1, "strict", false},
                       Row{"token_expiry", 1, "2026-01-01", true}, Row{"password-tester", 2, "battery", true},
                       Row{"db_password_policy", 2, "hunter2X", false}, Row{"db_password_policy", 2, "12", true},
                       Row{"password", 0, "64", false}, Row{"max", 0, "64", false},
                       Row{"api_key_id", 1, "42", true}, Row{"tokens_used", 1, "1200", true},
                       Row{"token_ttl", 1, "3600", true}, Row{"api_key_id", 1, "Qz9x", false},
                       Row{"password", 0, "None", true}, Row{"api_key", 0, "null", true},
                       Row{"token", 0, "false", true}}) {
    EXPECT_TRUE(r.about == 0 || lg::is_secret_name(r.name)) << r.name;
    EXPECT_EQ(lg::about_secret(r.name), r.about) << r.name;
    EXPECT_EQ(lg::plain_about(r.name, r.value), r.plain) << r.name << "=" << r.value;
  }
}

TEST(MaskedBytearrayRepr, AFramesPayloadIsMaskedAsBytesOnItsOwn) {
  auto utf32 = [](std::string_view t) {
    std::string out;
    for (char c : t) out += std::string(1, c) + std::string(3, '\0');
    return out;
  };
  const std::string body = utf32("wifi password=hunter2X");
  // A v1 frame (6 header bytes: the payload is not 4-aligned in the frame), a v2 frame, bare bytes.
  const std::string v1 = std::string("\xfe", 1) + static_cast<char>(body.size()) + std::string("\x00\x01\x01\x96", 4) + body + "\x12\x34";
  const std::string v2 = std::string("\xfd", 1) + static_cast<char>(body.size()) + std::string(8, '\x01') + body + "\x12\x34";
  for (const std::string& b : {v1, v2, body}) {
    const std::string r = tarvik::secrets::masked_bytearray_repr(b);
    EXPECT_EQ(r.rfind("bytearray(b", 0), 0u) << r;
    EXPECT_EQ(r.find("h\\x00\\x00\\x00u"), std::string::npos) << r;
    EXPECT_NE(r.find("*\\x00\\x00\\x00*"), std::string::npos) << r;
  }
  // Real line breaks: the YAML value below its key; a length beyond the bytes reads them whole.
  EXPECT_EQ(tarvik::secrets::masked_bytearray_repr("password:\n  hunter2X\n"), "bytearray(b'password:\\n  ***\\n')");
  const std::string cut = std::string("\xfe\xff", 2) + "password=hunter2X";
  EXPECT_EQ(tarvik::secrets::masked_bytearray_repr(cut).find("hunter2X"), std::string::npos);
  EXPECT_EQ(tarvik::secrets::masked_bytearray_repr("plain 42"), "bytearray(b'plain 42')");
  EXPECT_EQ(tarvik::secrets::masked_bytearray_repr(""), "bytearray(b'')");
  // The payload apart from the checksum's bytes: a number under a name about the secret that ends
  // the payload stays whole, and so do they; a secret that ends it is masked, they stay.
  const auto frame = [](std::string_view payload, std::string_view crc) {
    return std::string("\xfe", 1) + static_cast<char>(payload.size()) + std::string("\x00\x01\x01\x96", 4) +
           std::string(payload) + std::string(crc);
  };
  const std::pair<std::string, std::string> framed[] = {
      {frame("token_count: 3", "#!"), "token_count: 3#!'"},
      {frame("password_len=8", "9x"), "password_len=89x'"},
      {frame("api_key=hunter2X", "45"), "api_key=***45'"},
      {frame("password:\n  hunter2X", "ab"), "password:\\n  ***ab'"},
  };
  for (const auto& [bytes, tail] : framed) {
    const std::string r = tarvik::secrets::masked_bytearray_repr(bytes);
    EXPECT_EQ(r.substr(r.size() - tail.size() - 1), tail + ")") << r;
  }
}

TEST(MaskedSecrets, OnePassOverManySecrets) {
  // Every one of many secrets in one text, a query's (bench/run.sh secret_text times it).
  std::string text = "?", masked = "?";
  for (int i = 0; i < 20000; ++i) {
    text += "password=x&";
    masked += "password=***&";
  }
  std::optional<std::string> got = tarvik::secrets::masked_secrets(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, masked);
}

// A quote inside a password is part of it, also before a closing mark: only a quote that opened
// the password closes it. Random passwords (a fixed seed) with quotes and closing marks, in URLs
// with and without a scheme, are never shown.
TEST(MaskedSecrets, QuotesAndClosingMarksInsideAPassword) {
  EXPECT_EQ(tarvik::secrets::masked_secrets("postgres://bob:ab')Qx7@db").value_or(""), "postgres://bob:***@db");
  EXPECT_EQ(tarvik::secrets::masked_secrets("https://alice:x9'}Qx7@example.com/").value_or(""), "https://alice:***@example.com/");
  EXPECT_EQ(tarvik::secrets::masked_secrets("bob:ab')Qx7@db").value_or(""), "bob:***@db");
  EXPECT_EQ(tarvik::secrets::masked_secrets("postgres://bob:'pw'@db").value_or(""), "postgres://bob:***@db");
  // A quote that opened the URL closes it: the repr of a list of texts; without a blank between
  // the texts, the run's last '@' ends the password (more masked, never less).
  EXPECT_EQ(tarvik::secrets::masked_secrets("['postgres://bob:pw@db', 'x@y']").value_or(""), "['postgres://bob:***@db', 'x@y']");
  EXPECT_EQ(tarvik::secrets::masked_secrets("'postgres://bob:pw@db','x@y'").value_or(""), "'postgres://bob:***@y'");
  EXPECT_EQ(tarvik::secrets::masked_secrets("\"postgres://bob:ab')Qx7@db\"").value_or(""), "\"postgres://bob:***@db\"");
  // The quote that encloses the URL (escaped, too) inside the password, before a closing mark.
  const char* quoted[][2] = {
      {"dsn \"postgres://bob:Qx7a\"}Qx7b@db\" refused", "dsn \"postgres://bob:***@db\" refused"},
      {"could not connect to 'postgres://bob:Qx7a')Qx7b@db': refused",
       "could not connect to 'postgres://bob:***@db': refused"},
      {"{\"url\": \"postgres://bob:Qx7a\\\"}Qx7b@db.example.com/app\"}",
       "{\"url\": \"postgres://bob:***@db.example.com/app\"}"},
      {"['postgres://bob:Qx7a'],Qx7b@db', 'x@y']", "['postgres://bob:***@db', 'x@y']"}};
  for (const auto& q : quoted) EXPECT_EQ(tarvik::secrets::masked_secrets(q[0]).value_or(q[0]), q[1]);
  std::uint32_t seed = 97;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const std::string plain = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  const std::string marks = ")]}>,;!#$%*+-_.~";
  // The URL inside quotes too, and as json.dumps writes it (its double quotes escaped: `json`).
  struct Form {
    const char* head;
    const char* tail;
    bool json;
  };
  const Form forms[] = {{"postgres://bob:", "@db/app", false},
                        {"https://alice:", "@example.com/", false},
                        {"redis://u:", "@cache:6379/0", false},
                        {"bob:", "@db", false},
                        {"connect to bob:", "@db.example.org:5432 now", false},
                        {"(postgres://bob:", "@db)", false},
                        {"'postgres://bob:", "@db/app'", false},
                        {"\"https://alice:", "@example.com/\"", false},
                        {"could not connect to 'postgres://bob:", "@db.example.com/app': refused", false},
                        {"dsn \"postgres://bob:", "@db.example.com/app\" refused", false},
                        {"['postgres://bob:", "@db/app', 'x@y']", false},
                        {"{\"url\": \"postgres://bob:", "@db.example.com/app\"}", true},
                        {"{\"link\": \"redis://u:", "@cache:6379/0\", \"x\": \"a@b\"}", true}};
  int shown = 0;
  for (int i = 0; i < 1300; ++i) {
    std::string pw;
    const std::size_t n = 6 + next(8);
    for (std::size_t k = 0; k < n; ++k) pw += plain[next(static_cast<std::uint32_t>(plain.size()))];
    const std::size_t quotes = 1 + next(2);
    for (std::size_t q = 0; q < quotes; ++q) {
      std::string piece(1, next(2) ? '\'' : '"');
      if (next(3)) piece += marks[next(static_cast<std::uint32_t>(marks.size()))];
      const std::size_t at = 1 + next(static_cast<std::uint32_t>(pw.size() - 1));
      pw = pw.substr(0, at) + piece + pw.substr(at);
    }
    const Form& form = forms[i % (sizeof(forms) / sizeof(forms[0]))];
    if (form.json)
      for (std::size_t k = pw.find('"'); k != std::string::npos; k = pw.find('"', k + 2)) pw.insert(k, 1, '\\');
    const std::string text = form.head + pw + form.tail;
    const std::string want = std::string(form.head) + "***" + form.tail;
    const std::optional<std::string> got = tarvik::secrets::masked_secrets(text);
    if (!got || *got != want) {
      ++shown;
      ADD_FAILURE() << text << " -> " << got.value_or("(nothing masked)");
    }
  }
  EXPECT_EQ(shown, 0);
}

// A user information whose password holds any printable mark (quotes, brackets, commas, ':', '@',
// digits then a closing mark, an '@' then ".,"; after a scheme, "//" or '@' first and a blank too;
// without one, "//" first, digits then '#', '?' or '/' after a host-like user, and a blank in a
// whole text or a quoted string), after any lead, with a scheme or without, on its own, quoted, in a
// list's repr and in JSON: the password never shows, as masked_secrets and as masked_repr read it.
// Every password holds "Qz9" somewhere, which nothing else in the text holds.
TEST(MaskedSecrets, PasswordsOfAnyMarkInEveryPlace) {
  std::uint32_t seed = 107;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  auto pick = [&](std::initializer_list<const char*> from) { return std::string(from.begin()[next(from.size())]); };
  const std::string marks = "'\"()[]{}<>,;:@/?#&=!$%*+-_.~^|`\\";
  auto piece = [&] {
    std::string p;
    for (std::size_t n = next(6); n > 0; --n) {
      if (next(2)) p += marks[next(static_cast<std::uint32_t>(marks.size()))];
      else if (next(2)) p += static_cast<char>('0' + next(10));
      else p += static_cast<char>('a' + next(26));
    }
    return p;
  };
  // A text as Python's repr writes it and as JSON does.
  auto repr = [](const std::string& t) {
    const char q = t.find('\'') != std::string::npos && t.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, q);
    for (char c : t) {
      if (c == '\\' || c == q) out += '\\';
      out += c;
    }
    return out + q;
  };
  auto json = [](const std::string& t) {
    std::string out = "\"";
    for (char c : t) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + '"';
  };
  int shown = 0, texts = 0;
  for (int i = 0; i < 2000; ++i) {
    // Digits and a closing mark first now and then ("6)Qz9..."): no port when an '@' and a host follow.
    // An '@' then a mark of a host's and a ',' inside now and then ("p@x.,Qz9"); after a scheme, a
    // password that opens with "//" or an '@', or holds a blank.
    const std::string scheme = pick({"", "", "postgres://", "redis://", "//"});
    const bool url_of_its_own = scheme.size() > 2;
    // Without a scheme, digits then '#', '?' or '/' too: no port when the run goes on to an '@'
    // ("db.example.com:12#Qz9@db").
    std::string pw = (next(4) == 0 ? std::to_string(next(100)) +
                                         (url_of_its_own ? pick({")", ",", ";", ">", "]", "}"})
                                                         : pick({")", ",", ";", ">", "]", "}", "#", "?", "/"}))
                                   : piece()) +
                     "Qz9" + piece();
    if (next(4) == 0) pw += pick({"@x.,", "@.,", "@x.;", "@.;"}) + std::string("Qz9") + piece();
    if (url_of_its_own && next(3) == 0) pw = pick({"//", "@", "@'", "'@", "@_", "' ("}) + pw;
    // (Digits, a closing mark and a blank read as a port and prose: "http://h:97, see x@y".)
    if (const std::size_t q = pw.find("Qz9");
        url_of_its_own && next(4) == 0 && std::none_of(pw.begin(), pw.begin() + static_cast<std::ptrdiff_t>(q), [](char c) {
          return c >= '0' && c <= '9';
        }))
      pw.insert(q, " ");
    // Without a scheme, "//" first now and then: "bob://Qz9@db" reads as a URL's user alone, from
    // the ':' too (a ':' after it reads as the URL's own user and password, "bob://x:***@db"; a '/',
    // '?', '#' or a quote as its host and path, "bob://h/x@y").
    if (!url_of_its_own && (pw.substr(0, 2) == "//" || next(5) == 0)) {
      std::erase_if(pw, [](char c) { return c == ':' || c == '/' || c == '?' || c == '#' || c == '\'' || c == '"'; });
      pw = "//" + pw;
    }
    // Without a scheme, a blank inside now and then: masked as a whole text or a quoted string
    // ("bob:pa ss@db", "connect('bob:pa ss@db')"); (one in prose, "to bob:a b@db", reads both
    // ways, and so does a blank first or after digits, "key: x@y", "port:5432 x@y", or before a
    // ':', "bob:a b:c@db", a pair and a user).
    bool spaced = false;
    if (const std::size_t q = pw.find("Qz9"); !url_of_its_own && q > 0 && pw.substr(0, 2) != "//" && next(3) == 0 &&
                                               std::none_of(pw.begin(), pw.begin() + static_cast<std::ptrdiff_t>(q),
                                                            [](char c) { return c >= '0' && c <= '9'; })) {
      std::replace(pw.begin() + static_cast<std::ptrdiff_t>(q), pw.end(), ':', '!');
      pw.insert(q, " ");
      spaced = true;
    }
    // (After a scheme a host-like user, digits and a path are a host and port: "https://h.org:443/u?m=a@b".)
    const std::string user = url_of_its_own ? pick({"bob", "ops.admin", "u_1", "x-y", "SA", "postgres"})
                                            : pick({"bob", "ops.admin", "u_1", "x-y", "SA", "postgres", "db.example.com"});
    const std::string host = pick({"db.example.com", "10.0.0.2", "db:5432", "[::1]:5432", "localhost", "db/app"});
    const std::string url = scheme + user + ":" + pw + "@" + host;
    const std::string lead = spaced ? "" : pick({"", "connecting to ", "x,", "(", "[", "{", "x)", "url=", "a;", "'", "to: ", "<"});
    const std::string tail = spaced ? "" : pick({"", " failed", ")", ",", "]", "}", ">", ";", "'"});
    const std::string forms[] = {lead + url + tail, "connect(" + repr(url) + ")", "['x', " + repr(url) + "]",
                                 "{\"url\": " + json(url) + ", \"n\": 1}", "(" + repr(lead + url + tail) + ",)"};
    for (const std::string& text : forms) {
      ++texts;
      // (The text as it is is no repr: its backslashes are the password's, not escapes.)
      const std::string a = tarvik::secrets::masked_secrets(text).value_or(text);
      const std::string b = &text == &forms[0] ? a : tarvik::secrets::masked_repr(text);
      if (a.find("Qz9") != std::string::npos || b.find("Qz9") != std::string::npos) {
        ++shown;
        ADD_FAILURE() << text << "\n  -> " << a << "\n  -> " << b;
      }
    }
  }
  EXPECT_EQ(shown, 0) << "of " << texts;
}

// Texts that hold no secret stay as they are, quotes and closing marks beside URLs included.
TEST(MaskedSecrets, QuotedTextsWithoutASecretAreKept) {
  const char* kept[] = {"open('http://host:8080/path')",
                        "f(\"https://example.com/a\",\"x@y\")",
                        "{'url': 'http://h:80/x'}, mail admin@example.com",
                        "['http://h/a@b', 'c']",
                        "time 12:30') at dock@base",
                        "['http://h:8080','y@z']",
                        "f(\"http://h:80\",\"x@y\")"};
  for (const char* t : kept) EXPECT_FALSE(tarvik::secrets::masked_secrets(t).has_value()) << t << " -> " << *tarvik::secrets::masked_secrets(t);
  // A whole text that reads as "user:password@host" is masked, prose or not (the safe side).
  EXPECT_EQ(tarvik::secrets::masked_secrets("mode:'auto') from pilot@base").value_or(""), "mode:***@base");
  EXPECT_EQ(tarvik::secrets::masked_secrets("print('a:b'), to ops@example.com").value_or(""), "print('a:***@example.com");
}

TEST(RedactPassword, OnlyWholeWordsAndWhereItStands) {
  EXPECT_EQ(tarvik::secrets::redact_password("connection refused", "e"), "connection refused");
  EXPECT_EQ(tarvik::secrets::redact_password("bad e here", "e"), "bad *** here");
  EXPECT_EQ(tarvik::secrets::redact_password("user \"hunter2\" failed", "hunter2"), "user \"***\" failed");
  EXPECT_EQ(tarvik::secrets::redact_password("hunter22 is not it", "hunter2"), "hunter22 is not it");
  EXPECT_EQ(tarvik::secrets::redact_password("at password=abc x", "abc"), "at password=***");
  EXPECT_EQ(tarvik::secrets::redact_password("postgres://u:p%40@h failed", "p@"), "postgres://u:***@h failed");
  EXPECT_EQ(tarvik::secrets::redact_password("!x! and a!x!b", "!x!"), "*** and a***b");
  EXPECT_EQ(tarvik::secrets::redact_password("nothing", ""), "nothing");
}

}  // namespace

// UTF-16 bytes: masked in their own byte order (a mark kept), other bytes left to the text rules.
TEST(MaskedUtf16, BothOrdersWithAndWithoutAMark) {
  auto le = [](std::string_view t) {
    std::string out;
    for (char c : t) out += {c, '\0'};
    return out;
  };
  auto be = [](std::string_view t) {
    std::string out;
    for (char c : t) out += {'\0', c};
    return out;
  };
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"\xFF\xFE" + le("password=hunter2"), "\xFF\xFE" + le("password=***")},
      {"\xFE\xFF" + be("password=hunter2"), "\xFE\xFF" + be("password=***")},
      {le("password=hunter2"), le("password=***")},
      {be("password=hunter2"), be("password=***")},
      {le("nothing secret"), std::nullopt},
      {"password=hunter2", std::nullopt},  // no UTF-16
      {"\xFF\xFE" + le("pw") + std::string("\x00\xD8", 2), std::nullopt},  // a lone surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(tarvik::secrets::masked_utf16(c.in), c.out) << c.in;
  EXPECT_EQ(tarvik::secrets::masked_hex(le("password=hunter2")), tarvik::secrets::masked_hex(le("password=***")));
}

// Wide text in every width and order: UTF-32, UTF-16 above U+00FF without a mark, a lone
// surrogate, a last unit cut short. The same bytes back where nothing is masked.
TEST(MaskedUtf16, EveryWidthAndOrder) {
  auto wide = [](std::u32string_view t, int width, bool little) {
    std::string out;
    for (char32_t c : t)
      for (int k = 0; k < width; ++k) out += static_cast<char>((c >> (8 * (little ? k : width - 1 - k))) & 0xFF);
    return out;
  };
  auto cut = [](std::string s) {
    s.pop_back();
    return s;
  };
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {wide(U"password=hunter2X", 4, true), wide(U"password=***", 4, true)},
      {wide(U"password=hunter2X", 4, false), wide(U"password=***", 4, false)},
      {std::string("\xFF\xFE\0\0", 4) + wide(U"password=hunter2X", 4, true),
       std::string("\xFF\xFE\0\0", 4) + wide(U"password=***", 4, true)},
      {std::string("\0\0\xFE\xFF", 4) + wide(U"password=hunter2X", 4, false),
       std::string("\0\0\xFE\xFF", 4) + wide(U"password=***", 4, false)},
      {wide(U"\u20ac password=hunter2X \u4e2d", 2, true), wide(U"\u20ac password=***", 2, true)},
      {wide(U"\u20ac password=hunter2X \u4e2d", 2, false), wide(U"\u20ac password=***", 2, false)},
      {wide(U"password=hunter2X", 2, true) + std::string("\x00\xD8", 2), wide(U"password=***", 2, true)},
      {std::string("\xFF\xFE") + wide(U"pw ", 2, true) + std::string("\x00\xD8", 2) + wide(U" password=hunter2X", 2, true),
       std::string("\xFF\xFE") + wide(U"pw ", 2, true) + std::string("\x00\xD8", 2) + wide(U" password=***", 2, true)},
      {cut(wide(U"password=hunter2X", 2, true)), wide(U"password=***", 2, true)},
      {cut(wide(U"password=hunter2X", 2, false)), wide(U"password=***", 2, false)},
      {cut(wide(U"password=hunter2X next", 2, true)), wide(U"password=***", 2, true)},
      {cut(wide(U"password=hunter2X", 4, true)), wide(U"password=***", 4, true)},
      {wide(U"\u20ac nothing secret", 2, true), std::nullopt},
      {wide(U"nothing secret", 4, true), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tarvik::secrets::masked_utf16(c.in), c.out) << c.in.size();
  // A surrogate pair (U+1F600) written back as the same pair.
  std::string pair = wide(U"password=hunter2X ", 2, true) + std::string("\x3D\xD8\x00\xDE", 4);
  EXPECT_EQ(tarvik::secrets::masked_utf16(pair), wide(U"password=***", 2, true));
  const std::string ahead = std::string("\x3D\xD8\x00\xDE", 4) + wide(U" password=hunter2X", 2, true);
  EXPECT_EQ(tarvik::secrets::masked_utf16(ahead), std::string("\x3D\xD8\x00\xDE", 4) + wide(U" password=***", 2, true));
}

// A text that shows values by their repr: a value on the line below its key is masked in its
// escaped form too, and only more is masked than in the text as it stands.
TEST(MaskedRepr, EscapesReadAsTheCharactersTheyStandFor) {
  const std::pair<const char*, const char*> cases[] = {
      {"'password:\\n  hunter2X'", "'password:\\n  ***'"},
      {"invalid literal: 'token:\\t hunter2X'", "invalid literal: 'token:\\t ***'"},
      {"b'password:\\r\\n    hunter2X'", "b'password:\\r\\n    ***'"},
      {"'api_key:\\x0a  hunter2X'", "'api_key:\\x0a  ***'"},
      {"'password=hunter\\\\nX y'", "'password=***'"},
      {"'C:\\\\new\\\\temp'", nullptr},
      {"['a\\nb', 'c\\td']", nullptr},
      {"'password=hunter2X'", "'password=***'"},
      // A value on the line below that holds '=', its repr's closing quote and brackets kept.
      {"Invalid x=('password:\\n  s3=cr',)", "Invalid x=('password:\\n  ***',)"},
      {"(\"password:\\n  it's\",)", "(\"password:\\n  ***\",)"},
      {"{'text': 'api_key:\\n  hunter2X'}", "{'text': 'api_key:\\n  ***'}"},
      // A pair whose value holds a line break.
      {"Invalid x=[('password', 'a\\nhunter2X')]", "Invalid x=[('password', '***')]"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::optional<std::string> got = tarvik::secrets::masked_repr_secrets(text);
    if (!want) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want);
      EXPECT_EQ(got->find("hunter2X"), std::string::npos);
    }
  }
}

// A value in an error text: its texts masked as they came, then written as their repr.
TEST(MaskedRepr, AValueShownInAnErrorText) {
  tarvik::List items;
  items.push_back(tarvik::Value("password:\n  hunter2X"));
  items.push_back(tarvik::Value::bytes("token:\t hunter2X"));
  EXPECT_EQ(tarvik::Value(std::move(items)).shown(), "['password:\\n  ***', b'token:\\t ***']");
  EXPECT_EQ(tarvik::Value("plain\ntext").shown(), "'plain\\ntext'");
}
