/*
 * Checks that text sealed by protect_for_user opens again only under the key that sealed it, and
 * that a key file with the wrong permissions or type makes both calls fail. The key is found
 * through XDG_CONFIG_HOME, so the fixture gives each test its own folder, and changing the
 * variable within a test plays the part of another user.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "settings/test_support.h"

namespace qvl::platform {
namespace {

namespace fs = std::filesystem;

// Points the user's configuration folder at a fresh folder for one test, as if
// a different user (or machine) ran the launcher.
class DataProtectionTest : public ::testing::Test {
 protected:
  // The folder carries the test's name, so tests do not share a key and the first protect_for_user
  // creates one.
  void SetUp() override {
    auto name = std::string("config_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    config_ = test::temp_root().root() / name;
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  void TearDown() override { setenv("XDG_CONFIG_HOME", test::temp_root().config().c_str(), 1); }

  fs::path key_file() const { return config_ / "com.quorvale.launcher" / "user-data.key"; }
  // The name becomes a subfolder of config_. key_file() looks directly under config_, so it does
  // not follow this switch.
  void become_user(const std::string& name) {
    setenv("XDG_CONFIG_HOME", (config_ / name).c_str(), 1);
  }

  fs::path config_;
};

TEST_F(DataProtectionTest, RoundTripsAndHidesTheSecret) {
  const std::string secrets[] = {"t", "eyJhbGciOiJIUzI1NiJ9.payload.sig", "Ünïcødé 🎮", std::string(5000, 'x'),
                                 std::string("a\0b", 3)};
  for (const auto& secret : secrets) {
    auto sealed = protect_for_user(secret);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_TRUE(is_protected_text(*sealed));
    // Secrets of up to 3 bytes, here "t" and "a\0b", are left out: a text that short could turn up
    // in the sealed form by chance.
    if (secret.size() > 3) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    // After the marker there may be only printable ASCII without spaces, even for a secret with
    // UTF-8 or a NUL in it.
    for (unsigned char c : sealed->substr(kProtectedMarker.size())) EXPECT_TRUE(c > 0x20 && c < 0x7f);
    auto opened = unprotect_for_user(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, secret);
  }
  // A fresh nonce each time: the same secret never gives the same text.
  EXPECT_NE(protect_for_user("same").value(), protect_for_user("same").value());
}

TEST_F(DataProtectionTest, KeyIsCreatedOnceAndPrivateToTheUser) {
  EXPECT_FALSE(fs::exists(key_file()));
  ASSERT_TRUE(protect_for_user("x"));
  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto key = test::read_file(key_file());
  ASSERT_TRUE(protect_for_user("y"));
  // The second call has to reuse the key, since a new one would make texts sealed earlier
  // unreadable.
  EXPECT_EQ(test::read_file(key_file()), key);
  // The key is the folder's single entry, so creating it left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtectionTest, TextsThatCannotBeTurnedBack) {
  become_user("owner");
  auto sealed = protect_for_user("owner's token").value();

  become_user("stranger");
  EXPECT_FALSE(unprotect_for_user(sealed));  // no key yet: none is created by reading
  EXPECT_FALSE(fs::exists(config_ / "stranger"));
  ASSERT_TRUE(protect_for_user("stranger's own"));
  EXPECT_FALSE(unprotect_for_user(sealed));  // another key

  become_user("owner");
  std::string flipped = sealed;
  // Picks a character that surely differs: 'A' becomes 'B', anything else becomes 'A'. The length
  // stays the same.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  const std::string damaged[] = {flipped, sealed.substr(0, sealed.size() - 4), std::string(kProtectedMarker),
                                 std::string(kProtectedMarker) + "!!!", "clear-token"};
  for (const auto& text : damaged) EXPECT_FALSE(unprotect_for_user(text)) << text;
  // The untouched text still opens, so the failures above come from the damage and not from the
  // change of user.
  EXPECT_EQ(unprotect_for_user(sealed).value(), "owner's token");
}

TEST_F(DataProtectionTest, KeyReadableByOthersIsRefused) {
  ASSERT_TRUE(protect_for_user("x"));
  auto sealed = protect_for_user("secret").value();
  // Turns mode 0600 into 0640, which is enough for both sealing and opening to fail.
  fs::permissions(key_file(), fs::perms::group_read, fs::perm_options::add);
  EXPECT_FALSE(protect_for_user("y"));
  EXPECT_FALSE(unprotect_for_user(sealed));
  fs::permissions(key_file(), fs::perms::group_read, fs::perm_options::remove);
  // With the permission taken away again the old text opens, so the refusals neither removed nor
  // replaced the key.
  EXPECT_EQ(unprotect_for_user(sealed).value(), "secret");
}

// Something other than a private regular file where the key belongs is
// refused, and at once: a FIFO would otherwise stop the caller (the window's
// thread) until someone wrote to it.
TEST_F(DataProtectionTest, KeyThatIsAFifoIsRefusedWithoutWaiting) {
  ASSERT_TRUE(protect_for_user("x"));
  auto sealed = protect_for_user("secret").value();
  fs::remove(key_file());
  ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0);

  // Runs on a thread of its own, so that an open that blocks shows up as a timeout below instead
  // of stopping the test here.
  auto attempts = std::async(std::launch::async, [&] {
    return std::pair(protect_for_user("y").ok(), unprotect_for_user(sealed).ok());
  });
  if (attempts.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    int writer = ::open(key_file().c_str(), O_RDWR);  // lets the waiting open go on
    attempts.wait();
    ::close(writer);
    FAIL() << "reading the key waited on a FIFO";
  }
  EXPECT_EQ(attempts.get(), std::pair(false, false));
  EXPECT_EQ(fs::status(key_file()).type(), fs::file_type::fifo) << "nothing replaces it behind the user's back";
}

}  // namespace
}  // namespace qvl::platform
