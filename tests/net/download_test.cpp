/*
 * Downloads from a local server into a temporary folder and checks the return value, the error
 * text and the exact files left behind. The fixture's handlers send one shared payload whole,
 * chunked, paused halfway or cut off. Bytes are collected in a ".part" file next to the
 * destination, which takes the final name only after the whole body has arrived. Cancelled and
 * failed transfers must therefore leave an older destination as it was. The paused transfer goes
 * on only after server.release().
 */
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "net/http_client.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    payload.resize(300000);
    // The alphabet repeats after 26 bytes and 50000 leaves a remainder of 2, so the second
    // 50000-byte chunk starts with 'c' and chunks in the wrong order would show.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    server.serve("/files/a.bin", 200, payload, "application/octet-stream");
    server.get("/files/chunked.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The provider is called again with a growing offset: six writes of 50000 bytes, then a
        // call at offset 300000 that ends the stream properly with done().
        if (offset >= payload.size()) {
          sink.done();
          return true;
        }
        sink.write(payload.data() + offset, std::min<size_t>(50000, payload.size() - offset));
        return true;
      });
    });
    // Sends a first chunk, then waits for the test before finishing.
    server.get("/files/held.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(payload.size(), "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first 1000 bytes get the transfer going, so the client has
                                 // a part file while the next call blocks. After the release the
                                 // remaining 299000 bytes follow in one write.
                                 if (offset == 0) {
                                   sink.write(payload.data(), 1000);
                                   return true;
                                 }
                                 server.wait_for_release();
                                 sink.write(payload.data() + offset, payload.size() - offset);
                                 return true;
                               });
    });
    // Announces more than it sends, then closes.
    server.get("/files/short.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(payload.size(), "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(payload.data(), 5000);
                                 // Returning false ends the answer after 5000 of the 300000
                                 // announced bytes, so the client can tell from the length that
                                 // the body is incomplete.
                                 return false;
                               });
    });
    // A chunked stream that breaks off in the middle.
    server.get("/files/reset.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        // The second call comes with offset 7000 and gives up without done(), so the closing chunk
        // that marks a regular end is not sent.
        if (offset > 0) return false;
        sink.write(payload.data(), 7000);
        return true;
      });
    });
  }

  struct Progress {
    std::mutex m;
    uint64_t sum = 0;
    std::vector<uint64_t> totals;
  };
  // The callback keeps a reference to p, so p must outlive the download. Its first argument is the
  // size of the new piece, not a running count, which is why the pieces are summed up.
  DownloadProgress recorder(Progress& p) {
    return [&p](uint64_t n, uint64_t total) {
      std::lock_guard<std::mutex> lock(p.m);
      p.sum += n;
      p.totals.push_back(total);
    };
  }

  test::TempDir dir;
  std::string payload;
  std::atomic<bool> cancel{false};
  test::TestServer server;  // last: stopped before the members its handlers use
};

TEST_F(DownloadTest, WritesThroughPartFileAndReportsEveryChunk) {
  Progress p;
  // A successful call must not write to the error text, and the marker shows whether it did.
  std::string err = "untouched";
  const auto dest = dir / "deep" / "er" / "a.bin";  // folders that do not exist yet
  ASSERT_TRUE(http_download_file(server.url("/files/a.bin"), dest, recorder(p), cancel, &err, 5000));
  EXPECT_EQ(test::read_file(dest), payload);
  EXPECT_EQ(err, "untouched");
  EXPECT_EQ(p.sum, payload.size());
  ASSERT_FALSE(p.totals.empty());
  for (uint64_t t : p.totals) EXPECT_EQ(t, payload.size());
  // The full listing proves two things at once: the missing folders were created and no part file
  // stayed behind.
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"deep/er/a.bin"});

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header_count("Accept"), 0u);
  EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);
  EXPECT_EQ(reqs[0].header("User-Agent"), "VarnholtLauncher/1.0");
}

TEST_F(DownloadTest, UnknownLengthReportsZeroTotals) {
  Progress p;
  ASSERT_TRUE(http_download_file(server.url("/files/chunked.bin"), dir / "c.bin", recorder(p), cancel, nullptr, 5000));
  EXPECT_EQ(test::read_file(dir / "c.bin"), payload);
  EXPECT_EQ(p.sum, payload.size());
  // Without a Content-Length the total is unknown and reported as 0. The sum checked above ensures
  // that at least one report was made, so the loop cannot pass on an empty list.
  for (uint64_t t : p.totals) EXPECT_EQ(t, 0u);
}

TEST_F(DownloadTest, PartNameWhileRunningAndReplaceAtTheEnd) {
  const auto dest = dir / "a.bin";
  test::write_file(dest, "previous version");
  std::atomic<bool> done{false};
  bool ok = false;
  std::thread t([&] {
    ok = http_download_file(server.url("/files/held.bin"), dest, {}, cancel, nullptr, 5000);
    done = true;
  });
  ASSERT_TRUE(test::wait_until([&] { return test::exists(dir / "a.bin.part"); }));
  // The suffix is added to the whole name and does not replace the extension, so "a.bin" and
  // "a.txt" would not share a part file.
  EXPECT_FALSE(test::exists(dir / "a.part"));
  EXPECT_EQ(test::read_file(dest), "previous version") << "dest is replaced only at the end";
  server.release();
  t.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(test::read_file(dest), payload);
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"a.bin"});
}

TEST_F(DownloadTest, CancelLeavesNoFiles) {
  std::string err;
  // The flag is already up before the call, so even a file the server could deliver at once must
  // not appear.
  cancel = true;
  EXPECT_FALSE(http_download_file(server.url("/files/a.bin"), dir / "a.bin", {}, cancel, &err, 5000));
  EXPECT_EQ(err, "Cancelled");
  EXPECT_TRUE(test::list_files(dir.path()).empty());

  // Raised in the middle of a transfer: the partial file goes, dest stays.
  cancel = false;
  test::write_file(dir / "b.bin", "keep");
  std::thread t([&] {
    test::wait_until([&] { return test::exists(dir / "b.bin.part"); });
    // The flag must be raised before the release. The other way round, the remaining bytes could
    // arrive and the download finish before the cancellation is seen.
    cancel = true;
    server.release();
  });
  EXPECT_FALSE(http_download_file(server.url("/files/held.bin"), dir / "b.bin", {}, cancel, &err, 5000));
  t.join();
  EXPECT_EQ(err, "Cancelled");
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"b.bin"});
  EXPECT_EQ(test::read_file(dir / "b.bin"), "keep");
}

TEST_F(DownloadTest, FailuresNeverReplaceTheDestination) {
  struct Case {
    const char* what;
    std::string url;
    const char* error;
  };
  const Case cases[] = {
      {"404", server.url("/files/none.bin"), "HTTP 404"},
      {"short body", server.url("/files/short.bin"), "Send/Receive failed"},
#ifndef _WIN32
      // Wine reports a chunked stream that breaks off as its regular end.
      {"broken stream", server.url("/files/reset.bin"), "Send/Receive failed"},
#endif
      {"bad URL", "notaurl", "Invalid URL"},
      {"nobody listening", "http://127.0.0.1:1/x", "Send/Receive failed"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case ties a leftover file to the case that made it.
    test::TempDir d;
    test::write_file(d / "x.bin", "good old file");
    std::string err;
    EXPECT_FALSE(http_download_file(c.url, d / "x.bin", {}, cancel, &err, 3000)) << c.what;
    EXPECT_EQ(err, c.error) << c.what;
    EXPECT_EQ(test::read_file(d / "x.bin"), "good old file") << c.what;
    EXPECT_EQ(test::list_files(d.path()), std::vector<std::string>{"x.bin"}) << c.what;
    // A null error_out changes nothing but the message.
    EXPECT_FALSE(http_download_file(c.url, d / "x.bin", {}, cancel, nullptr, 3000)) << c.what;
  }
}

// The final rename cannot replace a folder: an empty folder at dest is never
// deleted to make room (only a file is), and the call fails.
TEST_F(DownloadTest, FolderAtTheDestinationIsKept) {
  std::filesystem::create_directories(dir / "a.bin");
  std::string err = "untouched";
  EXPECT_FALSE(http_download_file(server.url("/files/a.bin"), dir / "a.bin", {}, cancel, &err, 5000));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a.bin"));
  EXPECT_EQ(err, "untouched") << "a failed final rename writes no text";
  // A file in the way is replaced.
  test::write_file(dir / "b.bin", "old");
  EXPECT_TRUE(http_download_file(server.url("/files/a.bin"), dir / "b.bin", {}, cancel, &err, 5000));
  EXPECT_EQ(test::read_file(dir / "b.bin"), payload);
}

#ifndef _WIN32
// A disk that refuses the bytes, played by a file-size limit (Linux only:
// Windows has no per-process limit to play it with).
TEST_F(DownloadTest, WriteFailureIsReportedAndLeavesNothing) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an ordinary error that the download can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be restored without privileges. At 100000
  // bytes it stops the 300000-byte payload partway.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  test::write_file(dir / "a.bin", "old");
  std::string err;
  const bool ok = http_download_file(server.url("/files/a.bin"), dir / "a.bin", {}, cancel, &err, 5000);
  // The limit covers the whole process, so it is lifted before any check runs. The signal handler
  // is restored after it, because a write over the limit would be fatal with the default action.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "Cannot write file");
  EXPECT_EQ(test::read_file(dir / "a.bin"), "old");
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"a.bin"});
}
#endif

}  // namespace
}  // namespace varnholt
