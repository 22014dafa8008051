/*
 * Runs the backend's patch-note fetch against a local HTTP server and checks the published notes
 * and the banners queued beside them. A test sets the JSON the server answers with, lets the
 * backend fetch it, and reads the notes from the snapshot; banners are taken separately and refer
 * to their note by index. The cases cover field defaults, documents that leave the earlier notes
 * in place, a stop during a download, and the limits on banner count and bytes.
 */
#include <gtest/gtest.h>

#include "core/launcher_backend.h"
#include "core/request_limits.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

class PatchNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/api/launcher/patch-notes", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a server thread while the test thread sets the next answer, so body
      // and status are shared under m.
      std::lock_guard<std::mutex> lock(m);
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.serve("/img/one.png", 200, "PNG-ONE", "image/png");
    server.serve("/img/two.png", 200, "PNG-TWO", "image/png");
    server.serve("/img/empty.png", 200, "", "image/png");
    server.serve("/img/photo.jpg", 200, "JPEG", "image/jpeg");
    // Banners of any size, one path per note: /img/big/<bytes>/<note>.png.
    server.get(R"(/img/big/(\d+)/\d+\.png)", [](const httplib::Request& req, httplib::Response& res) {
      // The first capture is the byte count: /img/big/1024/0.png answers with 1024 bytes. The note
      // number only tells the requests apart.
      res.set_content(std::string(std::stoul(req.matches[1]), 'p'), "image/png");
    });
    server.get("/img/slow.png", [this](const httplib::Request&, httplib::Response& res) {
      backend->stop_requested = true;  // shutdown begins while this banner downloads
#ifndef _WIN32
      // And the banner never comes: the stop must end the request. Under Wine
      // closing the request handle does not end a call waiting for headers,
      // so there the answer comes and the stop is seen when it has.
      server.wait_for_release();
#endif
      res.set_content("PNG-SLOW", "image/png");
    });
    // The slow-banner handler reaches the backend through this member when a request comes in, so
    // it could be registered before the backend existed.
    backend = std::make_unique<LauncherBackend>(server.base(), test::folders_in(root.path()), false);
  }
  std::vector<PatchNoteItem> fetch(const std::string& b, int st = 200) {
    {
      // The lock ends with this block, before the fetch: the handler needs m to answer, and
      // holding it across the call would keep the answer from coming.
      std::lock_guard<std::mutex> lock(m);
      body = b;
      status = st;
    }
    backend->fetch_patch_notes(server.base());
    return backend->get_snapshot().patch_notes;
  }
  std::string img(const std::string& name) const { return server.url("/img/" + name); }

  test::TempDir root;
  std::mutex m;
  std::string body;
  int status = 200;
  std::unique_ptr<LauncherBackend> backend;
  test::TestServer server;  // last: stopped before the members its handlers use
};

TEST_F(PatchNotesTest, FieldsDefaultsAndBanners) {
  // Each note tries one rule, and its place in the list is the index its banner carries later.
  // img() fills in the server's address, as its port is known only at run time.
  const std::string doc = R"({"notes": [
    {"version": "v687", "date": "2026-12-01", "title": "Pelenų gelmės", "highlights": ["a", 5, "b", null],
     "banner_url": ")" + img("ignored.png") + R"(", "banner_png_url": ")" + img("missing.png") + R"(?v=3"},
    {"tag": "", "banner_url": ")" + img("two.png") + R"("},
    {"tag": "HOTFIX", "banner_url": ")" + img("photo.jpg") + R"(", "highlights": "not a list"},
    {"banner_url": "patch_banner_v687.PNG"},
    {"banner_url": ")" + img("empty.png") + R"("},
    {"banner_url": ")" + img("one.png") + R"(?v=1"},
    {"banner_url": "http://cdn.example/art/poster.jpg#frag"}
  ], "extra": 1})";
  auto notes = fetch(doc);
  ASSERT_EQ(notes.size(), 7u);
  EXPECT_EQ(notes[0].version, "v687");
  EXPECT_EQ(notes[0].title, "Pelenų gelmės");
  // Only a missing tag becomes "UPDATE"; the empty tag of the second note is kept as given.
  EXPECT_EQ(notes[0].tag, "UPDATE");
  EXPECT_EQ(notes[0].banner_url, img("missing.png") + "?v=3") << "the PNG member wins";
  // The file name is what follows the last slash, with the query cut off: "missing.png?v=3" gives
  // "missing.png".
  EXPECT_EQ(notes[0].banner_file, "missing.png");
  // Entries that are not strings are dropped one by one, and highlights that are no list count as
  // empty. Neither costs the document, unlike a wrong type in the text members.
  EXPECT_EQ(notes[0].highlights, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(notes[1].tag, "");
  EXPECT_EQ(notes[2].tag, "HOTFIX");
  EXPECT_TRUE(notes[2].highlights.empty());
  EXPECT_EQ(notes[3].banner_file, "") << "no slash, no file name";
  EXPECT_EQ(notes[5].banner_file, "one.png");
  EXPECT_EQ(notes[6].banner_file, "poster.jpg#frag") << "nothing is decoded";

  // Banners: one request per ".png" URL, one after another; failures skipped.
  auto banners = backend->take_pending_banners();
  // Only notes 1 and 5 give bytes. Note 0 asks for an image that is not served, 2 and 6 do not
  // name a ".png", 3 is a bare name without a server, and 4 gets an empty body.
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[0].note_index, 1);
  EXPECT_EQ(std::string(banners[0].png_bytes.begin(), banners[0].png_bytes.end()), "PNG-TWO");
  EXPECT_EQ(banners[1].note_index, 5);
  EXPECT_EQ(std::string(banners[1].png_bytes.begin(), banners[1].png_bytes.end()), "PNG-ONE");
  EXPECT_TRUE(backend->take_pending_banners().empty()) << "each banner is handed out once";
  EXPECT_TRUE(server.requests_to("/img/photo.jpg").empty());
  EXPECT_TRUE(server.requests_to("/img/ignored.png").empty());
  EXPECT_EQ(server.requests_to("/img/missing.png").size(), 1u);
  EXPECT_EQ(server.max_in_flight(), 1);
}

TEST_F(PatchNotesTest, DiscardRules) {
  // This list is the yardstick: after each refused document the snapshot must still equal it,
  // neither cleared nor partly replaced.
  const auto good = fetch(R"({"notes": [{"title": "keep"}]})");
  ASSERT_EQ(good.size(), 1u);
  // One bad note discards the whole list, valid notes included. A banner_url of the wrong type
  // does so even beside a banner_png_url that would have won.
  const char* discarded[] = {
      R"({"notes": [{"title": "x"}, {"version": 687}]})",
      R"({"notes": [{"title": "x"}, 5]})",
      R"({"notes": [{"tag": null}]})",
      R"({"notes": [{"banner_png_url": "http://a/b.png", "banner_url": 1}]})",
      R"({"notes": {"title": "x"}})",
      R"({"other": []})",
      R"([{"title": "x"}])",
      "not json",
  };
  for (const char* b : discarded) EXPECT_EQ(fetch(b), good) << b;
  // The body is well formed here, so the status 500 alone must cause the refusal.
  EXPECT_EQ(fetch(R"({"notes": [{"title": "new"}]})", 500), good);
  EXPECT_TRUE(fetch(R"({"notes": []})").empty()) << "an empty list is published";
}

TEST_F(PatchNotesTest, StopEndsTheBannerLoop) {
  // Asking for the first banner sets stop_requested, so the loop must end before it asks for the
  // second.
  fetch(R"({"notes": [{"banner_url": ")" + img("slow.png") + R"("}, {"banner_url": ")" + img("one.png") + R"("}]})");
  const auto banners = backend->take_pending_banners();
  // On Windows the slow answer does arrive, so that one banner may or may not be queued.
  EXPECT_LE(banners.size(), 1u);
#ifndef _WIN32
  EXPECT_TRUE(banners.empty()) << "the banner in flight is ended";
#endif
  EXPECT_TRUE(server.requests_to("/img/one.png").empty());
}

// A long list of notes: banners are fetched only for the notes the interface
// shows one for, and all of them together within the fetch's budget.
TEST_F(PatchNotesTest, BannersOnlyForShownNotesWithinATotalBudget) {
  // A 3 MiB banner is 3145728 bytes. With forty of them each shown note's banner is still asked
  // for, but only as many whole banners are queued as fit into kBannersMaxBytes, hence the integer
  // division.
  const struct {
    const char* what;
    int notes;
    size_t banner_bytes;
    int requested;  // the first notes whose banner is asked for
    size_t queued;
  } cases[] = {
      {"a hundred small banners", 100, 1024, kBannerNotesShown, kBannerNotesShown},
      {"forty banners of 3 MiB", 40, 3u << 20, kBannerNotesShown, kBannersMaxBytes / (3u << 20)},
      {"five banners of 3 MiB", 5, 3u << 20, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server's request log grows across the cases, so this count marks where the current case
    // begins; below, i - before is the expected note number.
    const size_t before = server.requests_to("/img/big/").size();
    std::string list = R"({"notes": [)";
    for (int i = 0; i < c.notes; ++i) {
      list += std::string(i ? "," : "") + R"({"title": "n", "banner_png_url": ")" +
              img("big/" + std::to_string(c.banner_bytes) + "/" + std::to_string(i) + ".png") + R"("})";
    }
    ASSERT_EQ(fetch(list + "]}").size(), static_cast<size_t>(c.notes)) << "every note is published";
    const auto asked = server.requests_to("/img/big/");
    ASSERT_EQ(asked.size() - before, static_cast<size_t>(c.requested));
    for (size_t i = before; i < asked.size(); ++i) {
      EXPECT_NE(asked[i].target.find("/" + std::to_string(i - before) + ".png"), std::string::npos)
          << "in order, from the first note: " << asked[i].target;
    }
    const auto banners = backend->take_pending_banners();
    ASSERT_EQ(banners.size(), c.queued);
    uint64_t total = 0;
    for (size_t i = 0; i < banners.size(); ++i) {
      // The queued banners belong to the first notes, without gaps.
      EXPECT_EQ(banners[i].note_index, static_cast<int32_t>(i));
      total += banners[i].png_bytes.size();
    }
    EXPECT_LE(total, kBannersMaxBytes);
  }
}

}  // namespace
}  // namespace varnholt
