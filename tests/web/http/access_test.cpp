// Who may use the API of a server with a token, on virtual time: the token
// file's rules and its changes, the comparison of tokens, the page's
// sessions (expiry, logout, the table's bound), the limit on wrong tokens
// per address, and all of them together as a request meets them.
#include "http/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/system.h"
#include "scratch_dir.h"
#include "virtual_clock.h"

namespace kelto::web {
namespace {

// The virtual clock, TOKEN_CHECK_US and the limiter's constants are all in microseconds.
constexpr int64_t SECOND_US = 1000000;
// 32 hex characters, the same length as a generated token and above the 16-character minimum that
// open enforces.
constexpr char TOKEN[] = "0123456789abcdef0123456789abcdef";
// It has the same length as TOKEN, so a switch between the two differs in content only.
constexpr char OTHER_TOKEN[] = "fedcba9876543210fedcba9876543210";

// The stream is a temporary, so the text is flushed and the file closed at the end of the
// statement, before chmod sets the mode. An existing path is rewritten in place rather than
// replaced.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A token file that holds `token` in a folder of its own.
struct TokenFixture {
    // Each fixture has a folder of its own, so the folder checks in open see only this test's
    // files.
    ScratchDir dir{"kelto-token"};
    std::string path = dir.path() + "/web.token";
    explicit TokenFixture(const std::string& token = TOKEN) { writeFile(path, token + "\n"); }

    // Another file with `token` put in the file's place, as an editor saves it.
    void replace(const std::string& token) {
        // The text is written beside the file and then renamed over it, so the path names a new
        // file in one step.
        writeFile(path + ".new", token + "\n");
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    }

    // The file opened, as a server opens it when it starts.
    TokenFile opened() const {
        // The result is returned by value. EXPECT is used instead of ASSERT because ASSERT cannot
        // appear in a function that returns a value.
        TokenFile file;
        bool made = false;
        std::string error;
        EXPECT_TRUE(file.open(path, &made, &error)) << error;
        return file;
    }
};

// The error of opening the token file at `path`; "" when it opens.
std::string openError(const std::string& path) {
    TokenFile file;
    bool made = false;
    std::string error;
    // made is filled in but not used.
    return file.open(path, &made, &error) ? "" : error;
}

TEST(WebToken, MadeOnceWithModeSixHundredThenRead) {
    virtualClockReset();
    ScratchDir dir("kelto-token");
    const std::string path = dir.path() + "/token";
    TokenFile file, again;
    std::string error;
    bool made = false, changed = false;
    // Nothing exists at path yet, so open creates the file and sets made.
    ASSERT_TRUE(file.open(path, &made, &error)) << error;
    EXPECT_TRUE(made);
    const std::string token = file.current(&changed, &error);
    EXPECT_EQ(token.size(), 32u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; the file-type bits are masked off.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(again.open(path, &made, &error));
    EXPECT_FALSE(made);
    EXPECT_EQ(again.current(&changed, &error), token);
    // Two calls giving different text is the only check on randomHex here.
    EXPECT_NE(randomHex(16, error), randomHex(16, error));
    // A default TokenFile has no path, so given is false; Access then asks for no token, as the
    // last WebAccess test shows.
    EXPECT_FALSE(TokenFile().given());
    EXPECT_TRUE(file.given());
}

// Each file that breaks a rule is refused with one line that says what to
// fix; the folder of a token file is looked at as well as the file.
TEST(WebToken, FilesAndFoldersOthersControlAreRefused) {
    ScratchDir dir("kelto-token");
    const std::string ok = dir.path() + "/ok";
    writeFile(ok, std::string(TOKEN) + "\n");
    // The link points at a file that would be accepted, so the link alone is the reason for
    // refusal.
    symlink(ok.c_str(), (dir.path() + "/link").c_str());
    // 0620 adds group write and 0644 adds read for others; both get the same chmod 600 advice.
    writeFile(dir.path() + "/group", std::string(TOKEN) + "\n", 0620);
    writeFile(dir.path() + "/readable", std::string(TOKEN) + "\n", 0644);
    writeFile(dir.path() + "/short", "short\n");
    mkfifo((dir.path() + "/fifo").c_str(), 0600);
    mkdir((dir.path() + "/open").c_str(), 0700);
    writeFile(dir.path() + "/open/token", std::string(TOKEN) + "\n");
    // chmod follows mkdir because the umask would cut 0777 from mkdir's mode, and only the
    // world-writable folder should cause the refusal.
    chmod((dir.path() + "/open").c_str(), 0777);
    mkdir((dir.path() + "/sticky").c_str(), 0700);
    writeFile(dir.path() + "/sticky/token", std::string(TOKEN) + "\n");
    // World-writable with the sticky bit, as /tmp is; unlike open/, this folder is expected to be
    // accepted.
    chmod((dir.path() + "/sticky").c_str(), 01777);
    const std::pair<const char*, const char*> cases[] = {
        {"ok", ""},
        {"link", "is a symbolic link"},
        {"group", "chmod 600"},
        {"readable", "chmod 600"},
        {"short", "shorter than 16 characters"},
        {"fifo", "not a regular file"},
        {"open/token", "may be written by others"},
        {"sticky/token", ""},
        {"ok/", "needs a file name"},
    };
    for (const auto& [name, words] : cases) {
        const std::string error = openError(dir.path() + "/" + name);
        // Empty words mean the open must succeed.
        if (*words == '\0') {
            EXPECT_EQ(error, "") << name;
            continue;
        }
        EXPECT_NE(error.find(words), std::string::npos) << name << ": " << error;
        // Each refusal must be a single line.
        EXPECT_EQ(error.find('\n'), std::string::npos) << name;
    }
}

TEST(WebToken, AFileOrFolderOfAnotherUserIsRefused) {
    // Giving a file to another uid needs root, so the test is skipped for any other user.
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    constexpr uid_t NOBODY = 65534;
    ScratchDir dir("kelto-token");
    // The shared folder passes the folder check, so the first refusal can come only from the
    // file's owner.
    chmod(dir.path().c_str(), 01777);  // as /tmp: sticky, anyone may add files
    const std::string theirs = dir.path() + "/theirs";
    writeFile(theirs, std::string(TOKEN) + "\n");
    ASSERT_EQ(chown(theirs.c_str(), NOBODY, NOBODY), 0);
    std::string error = openError(theirs);
    EXPECT_NE(error.find("belongs to uid 65534, not to uid 0"), std::string::npos) << error;
    EXPECT_NE(error.find("chown it"), std::string::npos) << error;
    const std::string folder = dir.path() + "/their-folder";
    mkdir(folder.c_str(), 0755);
    writeFile(folder + "/token", std::string(TOKEN) + "\n");
    // Only the folder changes hands. The file, written by root with mode 0600, stays acceptable,
    // so the second refusal comes from the folder.
    ASSERT_EQ(chown(folder.c_str(), NOBODY, NOBODY), 0);
    error = openError(folder + "/token");
    EXPECT_NE(error.find("folder " + folder + " belongs to another user"), std::string::npos)
        << error;
}

// A token file changed while the server runs is noticed by its identity, at
// most once a second: the new token is the one taken, one that breaks a
// rule gives none until it is mended.
TEST(WebToken, ChangesAreNoticedAtMostOnceASecond) {
    virtualClockReset();
    TokenFixture fixture;
    TokenFile file = fixture.opened();
    bool changed = false;
    std::string note;
    fixture.replace(OTHER_TOKEN);
    // The clock was reset before the file was opened, so this stops one microsecond short of a
    // check interval; current returns the token it already holds.
    virtualClockAdvanceUs(TOKEN_CHECK_US - 1);
    EXPECT_EQ(file.current(&changed, &note), TOKEN);  // not looked at yet
    EXPECT_FALSE(changed);
    // Reaching exactly TOKEN_CHECK_US triggers a look, so the interval is counted inclusively.
    virtualClockAdvanceUs(1);
    EXPECT_EQ(file.current(&changed, &note), OTHER_TOKEN);
    EXPECT_TRUE(changed);
    EXPECT_NE(note.find("changed"), std::string::npos) << note;
    // The next look finds nothing new, so changed stays false and no note is written.
    virtualClockAdvanceUs(TOKEN_CHECK_US);
    note.clear();
    EXPECT_EQ(file.current(&changed, &note), OTHER_TOKEN);
    EXPECT_FALSE(changed);
    EXPECT_EQ(note, "");
}

TEST(WebToken, AFileThatBreaksARuleGivesNoTokenUntilMended) {
    virtualClockReset();
    TokenFixture fixture;
    TokenFile file = fixture.opened();
    bool changed = false;
    std::string note;
    // Each step changes the file, advances one check interval, and then expects a change to be
    // reported, along with the token taken and the words of the note.
    struct Step {
        const char* what;
        std::function<void()> act;
        std::string token;  // taken afterwards
        const char* note;   // words of the line for the log
    };
    const std::string path = fixture.path;
    // A broken file gives "" rather than the last good token. A rewrite in place keeps the path,
    // yet its 34-character content is still expected to be taken.
    const Step steps[] = {
        {"chmod 644", [&] { chmod(path.c_str(), 0644); }, "", "chmod 600"},
        {"chmod 600", [&] { chmod(path.c_str(), 0600); }, TOKEN, "changed"},
        {"rewritten in place", [&] { writeFile(path, std::string(OTHER_TOKEN) + "xy\n"); },
         std::string(OTHER_TOKEN) + "xy", "changed"},
        {"removed", [&] { unlink(path.c_str()); }, "", "is missing"},
        {"a link put there", [&] { symlink("/etc/hostname", path.c_str()); }, "", "symbolic link"},
        {"a file again",
         [&] {
             unlink(path.c_str());
             fixture.replace(TOKEN);
         },
         TOKEN, "changed"},
    };
    // The steps run in order, and each one acts on the file as the step before left it.
    for (const Step& step : steps) {
        step.act();
        virtualClockAdvanceUs(TOKEN_CHECK_US);
        note.clear();
        // changed is expected to be true when the file goes bad as well as when it is mended.
        EXPECT_EQ(file.current(&changed, &note), step.token) << step.what;
        EXPECT_TRUE(changed) << step.what;
        EXPECT_NE(note.find(step.note), std::string::npos) << step.what << ": " << note;
    }
}

// Every byte of the longer string is looked at, whatever the lengths and
// wherever the strings differ: the time taken tells nothing but the length.
TEST(WebToken, TokensAreComparedOverTheLongerLengthAlways) {
    const std::string t = TOKEN;
    // The cases differ at the first byte, at the last byte, in length by one, or only by a
    // trailing NUL, which a C-string comparison would not see.
    const std::pair<std::string, bool> cases[] = {
        {t, true},
        {"", false},
        {"0", false},
        {t.substr(0, 31), false},
        {t + "0", false},
        {"x" + t.substr(1), false},
        {t.substr(0, 31) + "x", false},
        {std::string(4096, 'x'), false},
        {t + '\0', false},
    };
    for (const auto& [given, equal] : cases) {
        const TokenComparison c = compareTokens(t, given);
        EXPECT_EQ(c.equal, equal) << given.size();
        // examined is the longer length in every case, so the work done never depends on where the
        // first difference lies.
        EXPECT_EQ(c.examined, std::max(t.size(), given.size())) << given.size();
        EXPECT_EQ(tokenMatches(t, given), equal) << given.size();
    }
    // Two empty strings do not match, although compareTokens examines no byte of them.
    EXPECT_FALSE(tokenMatches("", ""));
    EXPECT_EQ(compareTokens("", "").examined, 0u);
}

TEST(WebSessions, ASessionLastsItsLifetimeOnTheClock) {
    virtualClockReset();
    // The lifetime is given in microseconds: 10 seconds here.
    Sessions sessions(10 * SECOND_US);
    std::string error;
    const std::string a = sessions.open(&error);
    ASSERT_EQ(a.size(), 32u) << error;
    // A session id is 32 lowercase hex characters.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    virtualClockAdvanceUs(4 * SECOND_US);
    const std::string b = sessions.open(&error);
    EXPECT_NE(a, b);
    // With 4 s and then 6 s less 1 µs gone, a is 1 µs short of its lifetime and still valid. One
    // more microsecond ends it, so expiry is exclusive at opening plus lifetime.
    virtualClockAdvanceUs(6 * SECOND_US - 1);
    EXPECT_TRUE(sessions.valid(a));
    virtualClockAdvanceUs(1);
    EXPECT_FALSE(sessions.valid(a));  // 10 s after its opening
    EXPECT_TRUE(sessions.valid(b));
    // The expired a is no longer counted, so expiry removes it from the table rather than only
    // refusing it.
    EXPECT_EQ(sessions.count(), 1u);
    // An empty id, a prefix, an extension and an expired id are each refused.
    for (const std::string& bad : {std::string(), b.substr(1), b + "0", a})
        EXPECT_FALSE(sessions.valid(bad)) << bad;
}

TEST(WebSessions, LogoutEndsOneAndAClockSetBackEndsThemAll) {
    virtualClockReset();
    Sessions sessions(10 * SECOND_US);
    std::string error;
    const std::string a = sessions.open(&error), b = sessions.open(&error);
    EXPECT_TRUE(sessions.close(a));
    EXPECT_FALSE(sessions.close(a));
    EXPECT_FALSE(sessions.close(""));
    EXPECT_FALSE(sessions.valid(a));
    EXPECT_TRUE(sessions.valid(b));
    // Setting the clock back by even 1 µs ends b, which was valid a moment before.
    virtualClockAdvanceUs(-1);
    EXPECT_FALSE(sessions.valid(b));
    const std::string c = sessions.open(&error);
    // closeAll ends the sessions without any change to the clock.
    sessions.closeAll();
    EXPECT_FALSE(sessions.valid(c));
}

TEST(WebSessions, PastTheBoundTheOldestEnds) {
    virtualClockReset();
    Sessions sessions(10 * SECOND_US);
    std::vector<std::string> ids;
    std::string error;
    // MAX_SESSIONS + 2 sessions are opened 1 µs apart, so their opening times differ and the two
    // oldest are pushed out.
    for (size_t i = 0; i < MAX_SESSIONS + 2; ++i) {
        ids.push_back(sessions.open(&error));
        virtualClockAdvanceUs(1);
    }
    EXPECT_EQ(sessions.count(), MAX_SESSIONS);
    EXPECT_FALSE(sessions.valid(ids[0]));
    EXPECT_FALSE(sessions.valid(ids[1]));
    for (size_t i = 2; i < ids.size(); ++i) EXPECT_TRUE(sessions.valid(ids[i])) << i;
    // Every id is distinct, including the two that were pushed out.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(WebLoginLimiter, FiveWrongTokensThenAWaitForThatAddressOnly) {
    virtualClockReset();
    LoginLimiter limiter;
    // WRONG_TOKEN_BURST - 1 wrong tokens leave no wait; the one after the loop brings it on.
    for (unsigned i = 0; i + 1 < WRONG_TOKEN_BURST; ++i) {
        EXPECT_EQ(limiter.waitSeconds("10.0.0.5"), 0) << i;
        limiter.wrong("10.0.0.5");
    }
    EXPECT_EQ(limiter.waitSeconds("10.0.0.5"), 0);
    limiter.wrong("10.0.0.5");
    // After a full burst, the wait is the cost of the whole burst, expressed in seconds.
    const int64_t wait = WRONG_TOKEN_BURST * WRONG_TOKEN_COST_US / SECOND_US;
    EXPECT_EQ(limiter.waitSeconds("10.0.0.5"), wait);
    EXPECT_EQ(limiter.waitSeconds("10.0.0.6"), 0);
    // Half a second before the wait is over, waitSeconds reports 1, because the remaining half
    // second is rounded up.
    virtualClockAdvanceUs(wait * SECOND_US - SECOND_US / 2);
    EXPECT_EQ(limiter.waitSeconds("10.0.0.5"), 1);  // whole seconds, rounded up
    virtualClockAdvanceUs(SECOND_US / 2);
    EXPECT_EQ(limiter.waitSeconds("10.0.0.5"), 0);
    // Once its debt is paid off, the address leaves the table.
    EXPECT_EQ(limiter.count(), 0u);  // paid off, forgotten
}

// However an address spaces its wrong tokens, over a long time it gets at
// most one per WRONG_TOKEN_COST_US beyond the first burst; a wall clock set
// back never makes it wait longer than a burst's cost.
TEST(WebLoginLimiter, NoPaceOfGuessingGetsMoreThanOneTryPerCost) {
    // The paces run from 1 ms to 2 s between tries, so both bounds below are checked for fast and
    // slow guessing.
    for (const int64_t everyUs : {1000LL, 100000LL, 999999LL, 1500000LL, 2000000LL}) {
        virtualClockReset();
        LoginLimiter limiter;
        const int64_t spanUs = 600 * SECOND_US;
        int64_t tried = 0;
        // The clock advances by everyUs after each try, across 600 s of virtual time.
        for (int64_t t = 0; t < spanUs; t += everyUs, virtualClockAdvanceUs(everyUs)) {
            if (limiter.waitSeconds("a") != 0) continue;
            limiter.wrong("a");
            ++tried;
        }
        // Upper bound: the first burst plus one try per WRONG_TOKEN_COST_US over the span.
        EXPECT_LE(tried, WRONG_TOKEN_BURST + spanUs / WRONG_TOKEN_COST_US) << everyUs;
        // Lower bound: half of what the slower of the pace and the cost allows, so a paced guesser
        // is slowed but not shut out.
        EXPECT_GE(tried, spanUs / std::max(everyUs, WRONG_TOKEN_COST_US) / 2) << everyUs;
    }
    virtualClockReset();
    LoginLimiter limiter;
    for (unsigned i = 0; i < WRONG_TOKEN_BURST; ++i) limiter.wrong("a");
    // Even with the clock set back an hour, the wait must not exceed one burst's cost.
    virtualClockAdvanceUs(-3600 * SECOND_US);
    EXPECT_LE(limiter.waitSeconds("a"), WRONG_TOKEN_BURST * WRONG_TOKEN_COST_US / SECOND_US);
}

TEST(WebLoginLimiter, TheTableKeepsItsBoundAndTheRefusedAddresses) {
    virtualClockReset();
    // The table holds at most 8 addresses.
    LoginLimiter limiter(8);
    // "refused" is driven to its limit first, so it is the farthest from paid off when the table
    // fills.
    for (unsigned i = 0; i < WRONG_TOKEN_BURST; ++i) limiter.wrong("refused");
    for (int i = 0; i < 100; ++i) {
        // Each of the 100 addresses has a single wrong token, which leaves it nearer to paid off
        // than "refused".
        limiter.wrong("10.0.0." + std::to_string(i));
        EXPECT_LE(limiter.count(), 8u);
    }
    EXPECT_GT(limiter.waitSeconds("refused"), 0);  // the nearest to paid off go first
}

// A request as the page or a program sends it.
HttpRequest request(std::map<std::string, std::string> headers,
                    const std::string& client = "127.0.0.1") {
    // Every request is GET /api/contract; only the headers and the client address vary.
    HttpRequest rq;
    rq.method = "GET";
    rq.path = "/api/contract";
    rq.headers = std::move(headers);
    rq.clientAddress = client;
    return rq;
}

HttpRequest withSession(const std::string& id, const std::string& client = "127.0.0.1") {
    // The session cookie sits between two others, so it must be picked out by name.
    return request({{"cookie", "a=b; " + std::string(SESSION_COOKIE) + "=" + id + "; c=d"}},
                   client);
}

HttpRequest withBearer(const std::string& token, const std::string& client = "127.0.0.1") {
    return request({{"authorization", "Bearer " + token}}, client);
}

// Admission with no refusal counts as 200, so the cases can list plain statuses.
int status(const std::optional<Refusal>& r) {
    return r ? r->status : 200;
}

struct AccessFixture {
    TokenFixture file;
    std::unique_ptr<Access> access;
    // Access takes the session lifetime in seconds, whereas Sessions takes microseconds.
    explicit AccessFixture(int sessionSeconds = DEFAULT_SESSION_SECONDS) {
        virtualClockReset();
        TokenFile token;
        bool made = false;
        std::string error;
        EXPECT_TRUE(token.open(file.path, &made, &error)) << error;
        // The TokenFile is moved into Access, which rechecks the file itself from then on.
        access = std::make_unique<Access>(std::move(token), sessionSeconds);
    }
};

TEST(WebAccess, TheTokenAsBearerOrASessionsCookieButNeverTheTokenAsCookie) {
    AccessFixture f;
    Access& access = *f.access;
    const std::string t = TOKEN;
    // The Bearer scheme matches in any case. The token is refused when sent as a cookie, whether
    // named kelto_token or placed in the session cookie.
    const std::pair<HttpRequest, int> cases[] = {
        {request({}), 401},
        {withBearer(t), 200},
        {request({{"authorization", "bearer " + t}}), 200},
        {withBearer(t.substr(1)), 401},
        {request({{"authorization", "Basic " + t}}), 401},
        {request({{"cookie", "kelto_token=" + t}}), 401},
        {withSession(t), 401},
    };
    for (const auto& [rq, want] : cases)
        EXPECT_EQ(status(access.admit(rq)), want) << testing::PrintToString(rq.headers);
    const Access::Login in = access.login(t, "127.0.0.1");
    ASSERT_FALSE(in.refused);
    // The session id does not contain the token.
    EXPECT_EQ(in.session.find(t), std::string::npos);
    EXPECT_EQ(status(access.admit(withSession(in.session))), 200);
    EXPECT_TRUE(access.inSession(withSession(in.session)));
    // A cookie whose name only ends with the session cookie's name is not accepted.
    EXPECT_EQ(status(access.admit(
                  request({{"cookie", "x" + std::string(SESSION_COOKIE) + "=" + in.session}}))),
              401);
    EXPECT_TRUE(access.logout(withSession(in.session)));
    EXPECT_EQ(status(access.admit(withSession(in.session))), 401);
    EXPECT_FALSE(access.logout(withSession(in.session)));
    // A wrong token at login gives a refusal with status 401.
    EXPECT_EQ(access.login("wrong", "127.0.0.1").refused->status, 401);
}

TEST(WebAccess, ASessionEndsAtItsExpiry) {
    AccessFixture f(60);
    const std::string id = f.access->login(TOKEN, "127.0.0.1").session;
    // The lifetime is 60 s: the session admits at 60 s less 1 µs and is refused at exactly 60 s.
    virtualClockAdvanceUs(60 * SECOND_US - 1);
    EXPECT_EQ(status(f.access->admit(withSession(id))), 200);
    virtualClockAdvanceUs(1);
    EXPECT_EQ(status(f.access->admit(withSession(id))), 401);
    EXPECT_FALSE(f.access->inSession(withSession(id)));
}

TEST(WebAccess, ANewTokenEndsEverySessionAndIsTheOneTaken) {
    AccessFixture f;
    Access& access = *f.access;
    const std::string id = access.login(TOKEN, "127.0.0.1").session;
    // After the replacement and one check interval, admit has taken the new token: the old
    // sessions and the old token are refused.
    f.file.replace(OTHER_TOKEN);
    virtualClockAdvanceUs(TOKEN_CHECK_US);
    EXPECT_EQ(status(access.admit(withSession(id))), 401);
    EXPECT_EQ(status(access.admit(withBearer(TOKEN))), 401);
    EXPECT_EQ(status(access.admit(withBearer(OTHER_TOKEN))), 200);
    // Login with the new token succeeds from another address.
    EXPECT_TRUE(access.login(OTHER_TOKEN, "127.0.0.2").refused == std::nullopt);
}

// Wrong tokens count against their address, as Bearer and at the login
// alike; a refused address is refused before its token is looked at, the
// right one too, but its live session still works; other addresses go on.
TEST(WebAccess, WrongTokensAreLimitedPerAddress) {
    AccessFixture f;
    Access& access = *f.access;
    const std::string id = access.login(TOKEN, "10.0.0.5").session;
    for (unsigned i = 0; i < WRONG_TOKEN_BURST; ++i) {
        // Bearer and login tries alternate, and both feed the same count for the address.
        std::optional<Refusal> r = i % 2 ? access.login("wrong", "10.0.0.5").refused
                                         : access.admit(withBearer("wrong", "10.0.0.5"));
        EXPECT_EQ(status(r), 401) << i;
    }
    const std::optional<Refusal> refused = access.admit(withBearer(TOKEN, "10.0.0.5"));
    // The right token from the limited address is refused with 429.
    ASSERT_EQ(status(refused), 429);
    // Retry-After equals the cost of the whole burst in seconds.
    EXPECT_EQ(refused->retryAfterSeconds, WRONG_TOKEN_BURST * WRONG_TOKEN_COST_US / SECOND_US);
    EXPECT_NE(refused->error.find("too many wrong tokens"), std::string::npos);
    EXPECT_EQ(status(access.login(TOKEN, "10.0.0.5").refused), 429);
    // A session opened before the limit still admits from the same address.
    EXPECT_EQ(status(access.admit(withSession(id, "10.0.0.5"))), 200);
    EXPECT_EQ(status(access.admit(withBearer(TOKEN, "10.0.0.6"))), 200);
    EXPECT_EQ(status(access.admit(withBearer("wrong", "10.0.0.6"))), 401);
    // Neither asking without a token nor a stale cookie counts as a guess.
    for (int i = 0; i < 20; ++i) {
        // Forty tries with no credential or with a stale cookie leave the address free, as the
        // Bearer admission after the loop shows.
        EXPECT_EQ(status(access.admit(request({}, "10.0.0.7"))), 401);
        EXPECT_EQ(status(access.admit(withSession("stale", "10.0.0.7"))), 401);
    }
    EXPECT_EQ(status(access.admit(withBearer(TOKEN, "10.0.0.7"))), 200);
    // After waiting exactly the advertised seconds, the address is admitted again.
    virtualClockAdvanceUs(refused->retryAfterSeconds * SECOND_US);
    EXPECT_EQ(status(access.admit(withBearer(TOKEN, "10.0.0.5"))), 200);
}

TEST(WebAccess, WithoutATokenFileEveryRequestIsAdmitted) {
    // With no token file nothing is asked: every request is admitted, but none counts as being in
    // a session.
    Access noToken(TokenFile(), DEFAULT_SESSION_SECONDS);
    EXPECT_FALSE(noToken.tokenAsked());
    EXPECT_EQ(status(noToken.admit(request({}))), 200);
    EXPECT_FALSE(noToken.inSession(request({})));
}

TEST(WebAccess, CookiesLastTheirSessionAndClearedOnesEndAtOnce) {
    // Max-Age carries the session lifetime in seconds; Max-Age=0 makes a browser drop the cookie
    // at once.
    EXPECT_EQ(sessionCookie("5f0c", 43200),
              "kelto_session=5f0c; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200");
    // This clears the kelto_token cookie, which admit never accepts as a credential.
    EXPECT_EQ(clearedCookie(OLD_TOKEN_COOKIE),
              "kelto_token=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
}

}  // namespace
}  // namespace kelto::web
