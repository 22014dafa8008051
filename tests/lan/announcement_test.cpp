/*
 * Checks the text datagram that announces a release, a port and a list of object digests, both as
 * written and as read back. Small helpers build ascending 64-character digests, which the tests
 * pass to make_announcement and encode_announcement or paste by hand into raw datagrams for
 * decode_announcement. The two tests of refusals first prove that a well-formed baseline is
 * accepted, so a refusal can be put down to what each case changes. No socket is opened and the
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan/announcement.h"

namespace varnholt {
namespace {

// Joins 56 fixed characters and 8 zero-padded hex digits into 64, the length of a SHA-256 digest
// in hex. The padding makes text order follow i: 9 ends in 00000009 and 10 in 0000000a, and digits
// sort before letters.
std::string digest_of(int i) {
  char buf[9];
  snprintf(buf, sizeof buf, "%08x", i);
  return std::string(56, 'a') + buf;
}

// The result is strictly ascending without repeats, as the refusal cases below demand, so callers
// need not sort it. Zero gives an empty list.
std::vector<std::string> digests(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(digest_of(i));
  return v;
}

TEST(Announcement, RoundTripsAndLeavesOutWhatDoesNotFit) {
  struct Case {
    const char* what;
    int objects;
    bool complete;
  };
  // 500 digests at 65 bytes a line come to 32500 bytes, far beyond one datagram:
  // RefusesMalformedInput expects 2072 bytes to be too many already.
  const Case cases[] = {{"no objects", 0, true}, {"a few", 3, true}, {"many", 500, false}};
  for (const auto& c : cases) {
    const Announcement a = make_announcement("2.0.1-rc_1", 50123, digests(c.objects));
    std::string datagram;
    ASSERT_TRUE(encode_announcement(a, datagram)) << c.what;
    EXPECT_LE(datagram.size(), kMaxAnnouncementBytes) << c.what;
    Announcement back;
    std::string error;
    ASSERT_TRUE(decode_announcement(datagram, back, &error)) << c.what << ": " << error;
    EXPECT_EQ(back.complete(), c.complete) << c.what;
    EXPECT_EQ(back.object_count, static_cast<uint64_t>(c.objects)) << c.what;
    EXPECT_EQ(back.list_digest, object_list_digest(digests(c.objects))) << c.what;
    Announcement expected = a;
    // The datagram may carry only the first digests, while object_count and list_digest still
    // describe the whole list. Cutting the expected list to the decoded length makes the
    // comparison demand a prefix in the same order, with the other fields unchanged.
    expected.objects.resize(back.objects.size());
    EXPECT_EQ(back, expected) << c.what;
    if (!c.complete) {
      // A digest line is 64 characters and a line feed, so one more would have passed the limit.
      // Without this check an encoder that listed too few would go unnoticed.
      EXPECT_GT(datagram.size() + 65, kMaxAnnouncementBytes) << "as many as fit are listed";
    }
  }
  // Only the kind is set: a query is a single line, with no release, port or objects.
  Announcement query;
  query.kind = Announcement::Kind::query;
  std::string datagram;
  ASSERT_TRUE(encode_announcement(query, datagram));
  EXPECT_EQ(datagram, "VARNHOLT-LAN/1 query\n");
  Announcement back;
  ASSERT_TRUE(decode_announcement(datagram, back));
  EXPECT_EQ(back.kind, Announcement::Kind::query);
}

TEST(Announcement, ListDigestIsTheListingsDigest) {
  EXPECT_EQ(object_listing({"a", "b"}), "a\nb\n");
  // A list without objects has a digest too, taken over a listing with no lines.
  EXPECT_EQ(object_list_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Announcement, RefusesMalformedInput) {
  const std::string d0 = digest_of(0), d1 = digest_of(1);
  // This is not the digest of the two objects in good, yet good must decode: the decoder checks
  // the form of the field, not whether it matches the objects listed.
  const std::string list = std::string(64, 'b');
  const std::string head = "VARNHOLT-LAN/1 announce\nrelease 2.0\nport 4000\n";
  const std::string good = head + "objects 2 " + list + "\n" + d0 + "\n" + d1 + "\n";
  // The 30 digest lines take 1950 bytes and the lines before them 122, 2072 in all. Count and
  // order are right, which leaves the size as the ground for refusal.
  std::string oversized = head + "objects 30 " + list + "\n";
  for (const auto& d : digests(30)) oversized += d + "\n";
  Announcement out;
  ASSERT_TRUE(decode_announcement(good, out));
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Where a field has a limit, the value sits just past it: 65 characters of release, ports 0 and
  // 65536, 63 characters of list digest. The count of twenty nines does not fit in 64 bits. The
  // bad digest line trades two characters for dots, so its length stays 64 and only its characters
  // are wrong.
  const Case cases[] = {
      {"empty", ""},
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"CRLF lines", "VARNHOLT-LAN/1 query\r\n"},
      {"another version", "VARNHOLT-LAN/2 query\n"},
      {"unknown kind", "VARNHOLT-LAN/1 hello\n"},
      {"query with more lines", "VARNHOLT-LAN/1 query\nport 1\n"},
      {"missing lines", head},
      {"lines out of order", "VARNHOLT-LAN/1 announce\nport 4000\nrelease 2.0\nobjects 0 " + list + "\n"},
      {"release with a space", "VARNHOLT-LAN/1 announce\nrelease 2 0\nport 4000\nobjects 0 " + list + "\n"},
      {"release with a slash", "VARNHOLT-LAN/1 announce\nrelease ../2\nport 4000\nobjects 0 " + list + "\n"},
      {"release too long",
       "VARNHOLT-LAN/1 announce\nrelease " + std::string(65, 'r') + "\nport 4000\nobjects 0 " + list + "\n"},
      {"empty release", "VARNHOLT-LAN/1 announce\nrelease \nport 4000\nobjects 0 " + list + "\n"},
      {"port zero", "VARNHOLT-LAN/1 announce\nrelease 2.0\nport 0\nobjects 0 " + list + "\n"},
      {"port too large", "VARNHOLT-LAN/1 announce\nrelease 2.0\nport 65536\nobjects 0 " + list + "\n"},
      {"port with a sign", "VARNHOLT-LAN/1 announce\nrelease 2.0\nport +80\nobjects 0 " + list + "\n"},
      {"port with a leading zero", "VARNHOLT-LAN/1 announce\nrelease 2.0\nport 080\nobjects 0 " + list + "\n"},
      {"count not a number", head + "objects x " + list + "\n"},
      {"count too large", head + "objects 99999999999999999999 " + list + "\n"},
      {"short list digest", head + "objects 0 " + list.substr(1) + "\n"},
      {"upper-case list digest", head + "objects 0 " + std::string(64, 'B') + "\n"},
      {"more digests than counted", head + "objects 1 " + list + "\n" + d0 + "\n" + d1 + "\n"},
      {"digests out of order", head + "objects 2 " + list + "\n" + d1 + "\n" + d0 + "\n"},
      {"repeated digest", head + "objects 2 " + list + "\n" + d0 + "\n" + d0 + "\n"},
      {"bad digest line", head + "objects 1 " + list + "\n" + d0.substr(2) + "..\n"},
      {"empty line", head + "objects 1 " + list + "\n\n"},
      {"a control byte", head + "objects 0 " + list + "\n\x01\n"},
      {"a byte above ASCII", "VARNHOLT-LAN/1 announce\nrelease 2.\xc4\x85\nport 4000\nobjects 0 " + list + "\n"},
      {"oversized, otherwise well formed", oversized},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(decode_announcement(c.bytes, out, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(Announcement, RefusesToEncodeWhatCannotBeSent) {
  const Announcement good = make_announcement("2.0", 4000, digests(2));
  std::string out;
  ASSERT_TRUE(encode_announcement(good, out));
  struct Case {
    const char* what;
    // The edits capture nothing, so the lambdas convert to a plain function pointer.
    void (*edit)(Announcement&);
  };
  // A line feed inside the release would smuggle a second port line into the datagram. The
  // baseline counts and lists two objects, so a count of 1 contradicts its own list.
  const Case cases[] = {
      {"bad release", [](Announcement& a) { a.release = "2.0\nport 1"; }},
      {"no port", [](Announcement& a) { a.port = 0; }},
      {"bad list digest", [](Announcement& a) { a.list_digest = "x"; }},
      {"more listed than counted", [](Announcement& a) { a.object_count = 1; }},
      {"bad digest", [](Announcement& a) { a.objects[1] = "../x"; }},
      {"out of order", [](Announcement& a) { std::swap(a.objects[0], a.objects[1]); }},
  };
  for (const auto& c : cases) {
    // Each edit works on a fresh copy, so damage from one case does not carry into the next.
    Announcement a = good;
    c.edit(a);
    std::string error;
    EXPECT_FALSE(encode_announcement(a, out, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

}  // namespace
}  // namespace varnholt
