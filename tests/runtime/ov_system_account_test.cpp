// The account overrides, called through the host-function window: the local identity made once
// and kept in "account.uid" (a second process reads the same one), identity files of the wrong
// size or all zero, the handle table with its token order and slot reuse, the lookups that refuse
// what is not the local user, and the calls that end the process.
//
// The identity and the handles are process state, so every case runs in a child.
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host.h"
#include "runtime/ov_system.h"
#include "runtime/platform/platform.h"
#include "tests/support/child.h"
#include "tests/support/child_checks.h"
#include "tests/support/override_window.h"
#include "tests/support/temp_dir.h"

// Exercises the account calls against a profile folder made for each test, checking both the
// guest-visible results and the identity file left on disk. A child first points the configuration
// at the folder, then asks for the identity, either directly or through a window call; the first
// request reads the file or makes it. Handles carry that identity plus a token, and later calls
// are checked against the open ones. Because identity and handle table live in the process, a
// second child on the same folder shares only the file with the first. Cases that must end the
// process each get a child of their own.
static const char INITIALIZE[] = "_ZN2nn7account10InitializeEv";
static const char TRY_OPEN_PRESELECTED[] =
    "_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE";
static const char OPEN_PRESELECTED[] = "_ZN2nn7account19OpenPreselectedUserEPNS0_10UserHandleE";
static const char OPEN_USER[] = "_ZN2nn7account8OpenUserEPNS0_10UserHandleERKNS0_3UidE";
static const char CLOSE_USER[] = "_ZN2nn7account9CloseUserERKNS0_10UserHandleE";
static const char GET_USER_ID[] = "_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE";
static const char USER_EXISTENCE[] = "_ZN2nn7account16GetUserExistenceEPbRKNS0_3UidE";
static const char NICKNAME[] = "_ZN2nn7account11GetNicknameEPNS0_8NicknameERKNS0_3UidE";
static const char LIST_USERS[] = "_ZN2nn7account12ListAllUsersEPiPNS0_3UidEi";
static const char LAST_USER[] = "_ZN2nn7account17GetLastOpenedUserEPNS0_3UidE";
static const char NSA_AVAILABLE[] =
    "_ZN2nn7account36EnsureNetworkServiceAccountAvailableERKNS0_10UserHandleE";
static const char NSA_TOKEN_ASYNC[] =
    "_ZN2nn7account44EnsureNetworkServiceAccountIdTokenCacheAsyncEPN"
    "S0_12AsyncContextERKNS0_10UserHandleE";
static const char NSA_ID[] =
    "_ZN2nn7account26GetNetworkServiceAccountIdEPNS0_23NetworkServiceAccountIdERKNS0_10UserHandleE";
static const char NSA_TOKEN_CACHE[] =
    "_ZN2nn7account37LoadNetworkServiceAccountIdTokenCacheEPmPcmRKNS0_10UserHandleE";

// REFUSED covers a null pointer, an unknown user, a handle that is not open and a full table
// alike. NO_NSA is the separate answer of the network service account calls.
static const uint64_t REFUSED = 0x7C67, NO_NSA = 0x2307C;

// Sixteen bytes with lo first, the same layout as the identity file, so tests compare the struct
// with file bytes directly.
struct Uid {
    uint64_t lo, hi;
};

// The overrides fill this through its address, so the order matters: the identity first, then the
// token that tells one opening from another.
struct UserHandle {
    Uid uid;
    uint64_t token;
};

static OverrideWindow account_window(void)
{
    return OverrideWindow{
        INITIALIZE,    TRY_OPEN_PRESELECTED, OPEN_PRESELECTED, OPEN_USER,      CLOSE_USER,
        GET_USER_ID,   USER_EXISTENCE,       NICKNAME,         LIST_USERS,     LAST_USER,
        NSA_AVAILABLE, NSA_TOKEN_ASYNC,      NSA_ID,           NSA_TOKEN_CACHE};
}

// Has to run before the first request for the identity, which is kept for the rest of the process.
// The configuration holds a bare pointer, so it gets a copy that lives until the child exits.
static void use_profile(const std::string &dir)
{
    rt_config_edit()->profile = strdup(dir.c_str());
}

// Not a plain read: when the profile has no identity yet, this call makes one and writes the file,
// and it ends the process if that fails.
static Uid local_uid(void)
{
    uint64_t out[2];
    account_uid(out);
    return {out[0], out[1]};
}

// The body in a child that uses dir as its profile folder.
template <typename F>
static ChildResult in_profile(const std::string &dir, F body)
{
    // The profile is set inside the child, so the parent's configuration stays as it was. Bodies
    // given here simply return, while a body for run_in_child ends with exit_with_test_result
    // itself.
    return run_case({}, [&] {
        use_profile(dir);
        body();
    });
}

// The name matches the "profile" folder the tests hand to in_profile; the two must stay in step.
static std::string uid_file(const TempDir &t)
{
    return t / "profile/account.uid";
}

TEST(OvAccountIdentity, AFirstRunMakesTheIdentityAndASecondRunReadsIt)
{
    TempDir t;
    std::string profile = t / "profile";
    Uid first = {}, second = {};
    // The child's memory is gone once it exits, so the identity travels to the parent as hex text
    // on stdout and is parsed back below.
    ChildResult r = run_in_child([&] {
        use_profile(profile);
        OverrideWindow w = account_window();
        w.call(INITIALIZE);
        Uid u = local_uid();
        printf("uid %016llx %016llx\n", (unsigned long long)u.lo, (unsigned long long)u.hi);
        exit_with_test_result();
    });
    expect_child_passed(r);
    ASSERT_EQ(sscanf(r.out.c_str(), "uid %llx %llx", (unsigned long long *)&first.lo,
                     (unsigned long long *)&first.hi),
              2)
        << r.out;
    EXPECT_TRUE(first.lo || first.hi);
    EXPECT_NE(r.err.find("[host] account: new local account in " + uid_file(t) + "\n"),
              std::string::npos)
        << r.err;
    std::string bytes = read_text(uid_file(t));
    ASSERT_EQ(bytes.size(), 16u);
    // The file must hold the raw words rather than text, which ties this comparison to a
    // little-endian host.
    EXPECT_EQ(memcmp(bytes.data(), &first, 16), 0) << "lo then hi, little-endian";

    // A new process has nothing but the file to go by. Equal values together with no "new local
    // account" line show that the identity was read and not made again.
    r = in_profile(profile, [&] {
        Uid u = local_uid();
        printf("uid %016llx %016llx\n", (unsigned long long)u.lo, (unsigned long long)u.hi);
    });
    expect_child_passed(r);
    ASSERT_EQ(sscanf(r.out.c_str(), "uid %llx %llx", (unsigned long long *)&second.lo,
                     (unsigned long long *)&second.hi),
              2);
    EXPECT_EQ(second.lo, first.lo);
    EXPECT_EQ(second.hi, first.hi);
    EXPECT_EQ(r.err.find("new local account"), std::string::npos);
}

TEST(OvAccountIdentity, FilesOfTheWrongSizeOrAllZeroEndTheProcessAndStay)
{
    // Sizes 15 and 17 sit on either side of the valid 16. The third case has the right size but
    // only zero bytes, which is refused as an identity.
    const struct {
        size_t size;
        char fill;
    } cases[] = {{15, 'a'}, {17, 'a'}, {16, 0}};
    for (const auto &c : cases) {
        TempDir t;
        plat_file_mkdir_p((t / "profile").c_str());
        std::string content(c.size, c.fill);
        write_text(uid_file(t), content);
        // Initialize alone must already hit the bad file, before any user is opened or looked up.
        expect_child_fatal(in_profile(t / "profile", [] { account_window().call(INITIALIZE); }),
                           "account: " + uid_file(t) +
                               " is not a local account identity (16 bytes)");
        EXPECT_EQ(read_text(uid_file(t)), content) << "an existing file is never replaced";
    }
}

TEST(OvAccountIdentity, SixteenBytesNotAllZeroAreTheIdentity)
{
    TempDir t;
    plat_file_mkdir_p((t / "profile").c_str());
    // Exactly 16 characters, taken as raw bytes and not parsed as hex: on a little-endian host lo
    // becomes 0x3736353433323130, the codes of "0" to "7".
    write_text(uid_file(t), "0123456789abcdef");
    ChildResult r = in_profile(t / "profile", [] {
        Uid u = local_uid();
        EXPECT_EQ(memcmp(&u, "0123456789abcdef", 16), 0);
    });
    expect_child_passed(r);
    EXPECT_EQ(r.err.find("new local account"), std::string::npos);
}

TEST(OvAccountIdentity, AnEmptyFileIsReplacedByANewIdentity)
{
    TempDir t;
    plat_file_mkdir_p((t / "profile").c_str());
    // Zero bytes count as no identity yet, unlike the 15 bytes above, which end the process.
    write_text(uid_file(t), "");
    ChildResult r = in_profile(t / "profile", [] {
        Uid u = local_uid();
        EXPECT_TRUE(u.lo || u.hi);
    });
    expect_child_passed(r);
    EXPECT_NE(r.err.find("account: new local account in"), std::string::npos);
    EXPECT_EQ(read_text(uid_file(t)).size(), 16u);
}

TEST(OvAccountIdentity, AProfileThatCannotBeMadeOrAPathTooLongEndsTheProcess)
{
    TempDir t;
    // A regular file stands where a parent folder is needed, so creating the profile fails
    // whatever rights the user running the tests has.
    write_text(t / "file", "x");
    expect_child_fatal(in_profile(t / "file/profile", [] { local_uid(); }),
                       "account: cannot create " + t / "file/profile");
    std::string deep = t.path();
    // Each pass adds 201 characters. From a 20-character start, six passes give 1226, the first
    // length not below 1100. Single names stay at 200, within the usual 255 limit for one name, so
    // it is the whole path that is too long.
    while (deep.size() < 1100)
        deep += "/" + std::string(200, 'd');
    expect_child_fatal(in_profile(deep, [] { local_uid(); }), "account: path too long");
}

TEST(OvAccountHandles, SixtyFourOpenThenTheTableIsFullUntilOneCloses)
{
    TempDir t;
    expect_child_passed(in_profile(t / "profile", [] {
        OverrideWindow w = account_window();
        Uid local = local_uid();
        // Entries 0 to 63 fill the table, 64 takes the attempts that must be refused, and 65 takes
        // the one opened after a close.
        std::vector<UserHandle> handles(66);
        for (uint64_t i = 0; i < 64; i++) {
            ASSERT_EQ(w.call(OPEN_PRESELECTED, {guest_addr(&handles[i])}), 0u) << i;
            EXPECT_EQ(handles[i].token, i + 1);
            EXPECT_EQ(handles[i].uid.lo, local.lo);
            EXPECT_EQ(handles[i].uid.hi, local.hi);
        }
        EXPECT_EQ(w.call(OPEN_PRESELECTED, {guest_addr(&handles[64])}), REFUSED);
        // The call returns a bool, and only the low byte of x0 is meaningful for it, hence the
        // mask.
        EXPECT_EQ(w.call(TRY_OPEN_PRESELECTED, {guest_addr(&handles[64])}) & 0xFF, 0u);
        EXPECT_EQ(w.call(OPEN_USER, {guest_addr(&handles[64]), guest_addr(&local)}), REFUSED);
        // Frees the slot of token 3. The next opening gets the slot but token 65, which also shows
        // that the three refused attempts before it used up no token.
        w.call(CLOSE_USER, {guest_addr(&handles[2])});
        ASSERT_EQ(w.call(TRY_OPEN_PRESELECTED, {guest_addr(&handles[65])}) & 0xFF, 1u);
        EXPECT_EQ(handles[65].token, 65u) << "tokens are never reused";
        EXPECT_EQ(w.call(OPEN_PRESELECTED, {guest_addr(&handles[64])}), REFUSED) << "full again";
    }));
}

TEST(OvAccountHandles, AClosedHandleIsRefusedAndClosingItAgainEndsTheProcess)
{
    TempDir t;
    expect_child_passed(in_profile(t / "profile", [] {
        OverrideWindow w = account_window();
        UserHandle h = {};
        ASSERT_EQ(w.call(TRY_OPEN_PRESELECTED, {guest_addr(&h)}) & 0xFF, 1u);
        Uid id = {};
        EXPECT_EQ(w.call(GET_USER_ID, {guest_addr(&id), guest_addr(&h)}), 0u);
        Uid local = local_uid();
        EXPECT_EQ(id.lo, local.lo);
        EXPECT_EQ(id.hi, local.hi);
        // The token is that of an open handle and one bit of the identity differs, so this is
        // refused only if both parts are compared.
        UserHandle forged = h;
        forged.uid.lo ^= 1;
        EXPECT_EQ(w.call(GET_USER_ID, {guest_addr(&id), guest_addr(&forged)}), REFUSED);
        EXPECT_EQ(w.call(GET_USER_ID, {0, guest_addr(&h)}), REFUSED);
        EXPECT_EQ(w.call(GET_USER_ID, {guest_addr(&id), 0}), REFUSED);
        w.call(CLOSE_USER, {guest_addr(&h)});
        EXPECT_EQ(w.call(GET_USER_ID, {guest_addr(&id), guest_addr(&h)}), REFUSED);
    }));
    // Each fatal call ends its process, so every one has a separate child. The first closes the
    // same handle twice: the first close is valid and the second must be the fatal one.
    expect_child_fatal(in_profile(t / "profile",
                                  [] {
                                      OverrideWindow w = account_window();
                                      UserHandle h = {};
                                      w.call(TRY_OPEN_PRESELECTED, {guest_addr(&h)});
                                      w.call(CLOSE_USER, {guest_addr(&h)});
                                      w.call(CLOSE_USER, {guest_addr(&h)});
                                  }),
                       "nn::account::CloseUser: not an open user handle");
    expect_child_fatal(in_profile(t / "profile", [] { account_window().call(CLOSE_USER, {0}); }),
                       "nn::account::CloseUser: not an open user handle");
    // A null handle is fatal here, whereas OpenPreselectedUser answers REFUSED for the same
    // argument.
    expect_child_fatal(
        in_profile(t / "profile", [] { account_window().call(TRY_OPEN_PRESELECTED, {0}); }),
        "nn::account::TryOpenPreselectedUser: null handle");
}

TEST(OvAccountLookups, OnlyTheLocalUserExistsHasANicknameAndIsListed)
{
    TempDir t;
    expect_child_passed(in_profile(t / "profile", [] {
        OverrideWindow w = account_window();
        Uid local = local_uid(), other = {5, 6};
        // Starts at 7, neither true nor false, so a 1 proves that the call wrote it. An unknown
        // user is no error: the result is still 0 and only the flag says no.
        uint8_t exists = 7;
        EXPECT_EQ(w.call(USER_EXISTENCE, {guest_addr(&exists), guest_addr(&local)}), 0u);
        EXPECT_EQ(exists, 1);
        EXPECT_EQ(w.call(USER_EXISTENCE, {guest_addr(&exists), guest_addr(&other)}), 0u);
        EXPECT_EQ(exists, 0);
        EXPECT_EQ(w.call(USER_EXISTENCE, {0, guest_addr(&local)}), REFUSED);
        EXPECT_EQ(w.call(USER_EXISTENCE, {guest_addr(&exists), 0}), REFUSED);

        char nickname[40];
        memset(nickname, 0x55, sizeof nickname);
        EXPECT_EQ(w.call(NICKNAME, {guest_addr(nickname), guest_addr(&local)}), 0u);
        // The rest of the array is zero, so the comparison covers "Local" and 28 zero bytes. Byte
        // 33 of the nickname must keep its fill, which bounds the write at 33 bytes.
        char expected[33] = "Local";
        EXPECT_EQ(memcmp(nickname, expected, 33), 0);
        EXPECT_EQ(nickname[33], 0x55);
        EXPECT_EQ(w.call(NICKNAME, {guest_addr(nickname), guest_addr(&other)}), REFUSED);
        EXPECT_EQ(w.call(NICKNAME, {0, guest_addr(&local)}), REFUSED);

        int32_t count = -1;
        // The nines mark entries nobody wrote. The count is 1 even with capacity 0, and with
        // capacity 2 only the first entry changes, since there is just one user.
        Uid listed[2] = {{9, 9}, {9, 9}};
        EXPECT_EQ(w.call(LIST_USERS, {guest_addr(&count), guest_addr(listed), 0}), 0u);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(listed[0].lo, 9u) << "capacity 0 writes no uid";
        EXPECT_EQ(w.call(LIST_USERS, {guest_addr(&count), guest_addr(listed), 2}), 0u);
        EXPECT_EQ(listed[0].lo, local.lo);
        EXPECT_EQ(listed[1].lo, 9u);
        EXPECT_EQ(w.call(LIST_USERS, {0, guest_addr(listed), 2}), REFUSED);

        Uid last = {};
        EXPECT_EQ(w.call(LAST_USER, {guest_addr(&last)}), 0u) << "without any handle opened";
        EXPECT_EQ(last.lo, local.lo);
        EXPECT_EQ(last.hi, local.hi);
        EXPECT_EQ(w.call(LAST_USER, {0}), REFUSED);

        // The two refused openings come first on purpose: the token of the successful one is still
        // 1, so they took none.
        UserHandle h = {};
        EXPECT_EQ(w.call(OPEN_USER, {guest_addr(&h), guest_addr(&other)}), REFUSED);
        EXPECT_EQ(w.call(OPEN_USER, {guest_addr(&h), 0}), REFUSED);
        EXPECT_EQ(w.call(OPEN_USER, {guest_addr(&h), guest_addr(&local)}), 0u);
        EXPECT_EQ(h.token, 1u);
        EXPECT_EQ(w.call(OPEN_PRESELECTED, {0}), REFUSED);
    }));
}

TEST(OvAccountLookups, NetworkServiceAccountsAreNeverAvailable)
{
    TempDir t;
    expect_child_passed(in_profile(t / "profile", [] {
        OverrideWindow w = account_window();
        uint64_t out[4] = {1, 2, 3, 4};
        UserHandle h = {};
        // These calls take the handle in different argument positions, so one argument list serves
        // all four. No handle is ever opened here, and the answer is the same for each call.
        for (const char *symbol : {NSA_AVAILABLE, NSA_TOKEN_ASYNC, NSA_ID, NSA_TOKEN_CACHE})
            EXPECT_EQ(
                w.call(symbol, {guest_addr(out), guest_addr(out), guest_addr(out), guest_addr(&h)}),
                NO_NSA)
                << symbol;
        EXPECT_EQ(out[0], 1u) << "nothing written";
        EXPECT_EQ(out[3], 4u);
    }));
}

TEST(OvAccountThreads, ThreadsAskingAtOnceGetOneIdentityMadeOnce)
{
    TempDir t;
    ChildResult r = in_profile(t / "profile", [] {
        OverrideWindow w = account_window();
        enum { THREADS = 8 };
        // Each thread writes only its own entry, so the arrays need no lock, and they are read
        // after every thread is joined.
        Uid seen[THREADS] = {};
        UserHandle handles[THREADS] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; i++)
            threads.emplace_back([&, i] {
                // Odd threads ask for the identity directly and even ones through an opened
                // handle, so both ways in race for the first creation.
                if (i % 2)
                    seen[i] = local_uid();
                else
                    EXPECT_EQ(w.call(OPEN_PRESELECTED, {guest_addr(&handles[i])}), 0u);
            });
        for (std::thread &th : threads)
            th.join();
        Uid local = local_uid();
        for (int i = 0; i < THREADS; i++) {
            const Uid &u = i % 2 ? seen[i] : handles[i].uid;
            EXPECT_EQ(u.lo, local.lo) << i;
            EXPECT_EQ(u.hi, local.hi) << i;
        }
    });
    expect_child_passed(r);
    // The second search starts one character past the first match, so a second creation in the log
    // would be found.
    size_t at = r.err.find("new local account");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(r.err.find("new local account", at + 1), std::string::npos);
}
