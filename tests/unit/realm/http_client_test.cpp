// The fetch and download loops over the native request primitive, against a real loopback
// server that can misbehave on purpose.
#include "realm/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/sha256.h"
#include "unit/realm/loopback_server.h"

namespace vantrel {
namespace {

using testing::LoopbackServer;
using testing::ScratchFolder;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// 600 KiB of varied bytes: several download chunks, and not a repeating pattern.
std::string GameFileBytes() {
  std::string bytes(600 * 1024, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new LoopbackServer();
    httplib::Server& s = server_->server();
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "application/octet-stream");
    });
    s.Get(R"(/echo.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.target + "|" + req.get_header_value("User-Agent"), "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("X-Account") + "|" + req.get_header_value("Content-Type") + "|" + req.body,
                      "text/plain");
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(GameFileBytes(), "application/octet-stream");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    // Answers a range with 206 and its Content-Range, as nginx does; remembers what was asked.
    s.Get("/ranged", [](const httplib::Request& req, httplib::Response& res) {
      last_range_ = req.get_header_value("Range");
      ranges_.push_back(last_range_);
      res.set_content(GameFileBytes(), "application/octet-stream");
    });
    // As /ranged, but while `cuts_left_` lasts each answer drops the connection after 100 KiB.
    s.Get("/flaky", [](const httplib::Request& req, httplib::Response& res) {
      ranges_.push_back(req.get_header_value("Range"));
      auto sent = std::make_shared<size_t>(0);
      const bool cut = cuts_left_ > 0;
      if (cut) --cuts_left_;
      res.set_content_provider(GameFileBytes().size(), "application/octet-stream",
                               [sent, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (cut && *sent >= 100 * 1024) return false;
                                 const size_t piece = std::min<size_t>(length, cut ? 100 * 1024 - *sent : length);
                                 sink.write(GameFileBytes().data() + offset, piece);
                                 *sent += piece;
                                 return true;
                               });
    });
    // Ignores any range and sends the whole file (chunked, which the server never cuts to a range).
    s.Get("/whole", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        const std::string bytes = GameFileBytes();
        if (offset == 0) sink.write(bytes.data(), bytes.size());
        sink.done();
        return true;
      });
    });
    // Promises the whole game file, sends half of it, then drops the connection.
    s.Get("/reset", [](const httplib::Request&, httplib::Response& res) {
      const size_t length = GameFileBytes().size();
      res.set_content_provider(length, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        const std::string half = GameFileBytes().substr(0, 300 * 1024);
        sink.write(half.data(), half.size());
        return true;
      });
    });
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override { ASSERT_EQ(OpenSession(&session_), HttpError::kNone); }

  FetchResult Get(const std::string& path, size_t limit = 1 << 20) {
    return Fetch(*session_, "GET", server_->Url(path), "", "", limit);
  }

  static LoopbackServer* server_;
  static inline std::string last_range_;
  static inline std::vector<std::string> ranges_;  // every Range header /ranged and /flaky got
  static inline int cuts_left_ = 0;
  SessionPtr session_;
  ScratchFolder folder_;
};

LoopbackServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, FetchAcceptsABodyOfExactlyTheLimitAndRefusesOneByteMore) {
  // Past one 32 KiB read, so the limit is checked across appends.
  FetchResult exact = Get("/bytes/40000", 40000);
  EXPECT_EQ(exact.error, HttpError::kNone);
  EXPECT_EQ(exact.status, 200u);
  EXPECT_EQ(exact.body, std::string(40000, 'a'));

  EXPECT_EQ(Get("/bytes/40001", 40000).error, HttpError::kTooLarge);
  EXPECT_EQ(Get("/bytes/1", 0).error, HttpError::kTooLarge);
}

TEST_F(HttpClientTest, FetchReturnsEmptyBodiesAndErrorStatusesAsAnswers) {
  FetchResult empty = Get("/empty");
  EXPECT_EQ(empty.error, HttpError::kNone);
  EXPECT_EQ(empty.status, 200u);
  EXPECT_TRUE(empty.body.empty());

  FetchResult missing = Get("/missing");
  EXPECT_EQ(missing.error, HttpError::kNone);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "not here");
}

TEST_F(HttpClientTest, FetchSendsThePathAloneWithTheLaunchersAgent) {
  FetchResult result = Get("/echo?x=1&y=2#part");
  ASSERT_EQ(result.error, HttpError::kNone);
  EXPECT_EQ(result.body, "/echo|VantrelLauncher/1.0");
}

TEST_F(HttpClientTest, FetchEscapesSpacesInThePathAsWinHttpDoes) {
  FetchResult result = Get("/echo/Diablo II.exe");
  ASSERT_EQ(result.error, HttpError::kNone);
  EXPECT_EQ(result.body, "/echo/Diablo%20II.exe|VantrelLauncher/1.0");
}

TEST_F(HttpClientTest, FetchPostsTheBodyWithTheCallersHeaders) {
  static const char kZip[] = "PK\x03\x04 binary \0 body";
  const std::string zip(kZip, sizeof(kZip) - 1);
  FetchResult result = Fetch(*session_, "POST", server_->Url("/echo"),
                             "Content-Type: application/octet-stream\r\nX-Account: someone\r\n", zip, 65536);
  ASSERT_EQ(result.error, HttpError::kNone);
  EXPECT_EQ(result.status, 201u);
  EXPECT_EQ(result.body, "someone|application/octet-stream|" + zip);
}

TEST_F(HttpClientTest, AddressesThatCantBeRequestedAreRefusedBeforeAnyTraffic) {
  const int before = server_->requests();
  const std::string port = std::to_string(server_->port());
  const std::string bad[] = {
      "ftp://127.0.0.1:" + port + "/echo",
      "127.0.0.1:" + port + "/echo",
      "http://" + std::string(256, 'h') + "/echo",
      "http://127.0.0.1:" + port + "/" + std::string(2047, 'p'),
      "http://127.0.0.1:99999/echo",
      "http:///echo",
      "http://127.0.0.1:" + port + "/\xff\xfe",
  };
  for (const std::string& address : bad) {
    EXPECT_EQ(Fetch(*session_, "GET", address, "", "", 100).error, HttpError::kBadAddress) << address;
    EXPECT_EQ(Download(*session_, address, folder_ / "x", Sha256Text(""), 0, nullptr), HttpError::kBadAddress);
  }
  EXPECT_EQ(server_->requests(), before);
  EXPECT_FALSE(Exists(folder_ / "x"));

  // One unit short of each buffer still goes out.
  EXPECT_EQ(Get("/" + std::string(2046, 'p')).status, 404u);
}

TEST_F(HttpClientTest, AcceptsTheAddressFormsWinHttpCracks) {
  const std::string port = std::to_string(server_->port());
  for (const std::string& address : std::vector<std::string>{
           "HTTP://127.0.0.1:" + port + "/echo", "http://localhost:" + port + "/echo",
           "http://user:secret@127.0.0.1:" + port + "/echo", "http://127.0.0.1:" + port + "/echo#top"}) {
    FetchResult result = Fetch(*session_, "GET", address, "", "", 1000);
    EXPECT_EQ(result.error, HttpError::kNone) << address;
    EXPECT_EQ(result.body, "/echo|VantrelLauncher/1.0") << address;
  }
}

TEST_F(HttpClientTest, ASessionKeepsItsConnectionForTheNextRequest) {
  const std::string first = Get("/port").body;
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(Get("/port").body, first);
  // A request given up half way doesn't spoil the next one.
  EXPECT_EQ(Get("/file", 1000).error, HttpError::kTooLarge);
  FetchResult after = Get("/port");
  EXPECT_EQ(after.error, HttpError::kNone);
  EXPECT_FALSE(after.body.empty());
}

TEST_F(HttpClientTest, NobodyListeningIsNoAnswer) {
  LoopbackServer closed;
  closed.Start();
  const std::string address = closed.Url("/echo");
  closed.Stop();
  EXPECT_EQ(Fetch(*session_, "GET", address, "", "", 100).error, HttpError::kNoAnswer);
}

TEST_F(HttpClientTest, FollowsARedirectToTheFinalAnswer) {
  FetchResult result = Get("/moved", 1 << 20);
  ASSERT_EQ(result.error, HttpError::kNone);
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, GameFileBytes());
}

TEST_F(HttpClientTest, DownloadWritesAndVerifiesTheFileChunkByChunk) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "game.mpq.part";
  uint64_t reported = 0;
  int calls = 0;
  const HttpError error =
      Download(*session_, server_->Url("/file"), path, Sha256Text(bytes), bytes.size(), [&](uint64_t chunk) {
        reported += chunk;
        ++calls;
        return true;
      });
  ASSERT_EQ(error, HttpError::kNone);
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(reported, bytes.size());
  EXPECT_GE(calls, 3);  // 600 KiB cannot come in fewer than three 256 KiB reads
}

TEST_F(HttpClientTest, DownloadThatDoesntMatchLeavesNoFile) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "game.mpq.part";
  const std::string hash = Sha256Text(bytes);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, hash);

  // Extra bytes: the first chunk that crosses the size is refused.
  uint64_t written = 0;
  EXPECT_EQ(Download(*session_, server_->Url("/file"), path, hash, 1000,
                     [&](uint64_t chunk) {
                       written += chunk;
                       return true;
                     }),
            HttpError::kMismatch);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(Exists(path));
  // Fewer bytes than promised (and nothing more to be had), a wrong hash, and the right hash
  // spelled in upper case.
  EXPECT_EQ(Download(*session_, server_->Url("/file"), path, hash, bytes.size() + 1, nullptr), HttpError::kCutShort);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Download(*session_, server_->Url("/file"), path, Sha256Text("other"), bytes.size(), nullptr),
            HttpError::kMismatch);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Download(*session_, server_->Url("/file"), path, upper, bytes.size(), nullptr), HttpError::kMismatch);
  EXPECT_FALSE(Exists(path));
}

TEST_F(HttpClientTest, DownloadOfNothingNeedsTheHashOfNothing) {
  const std::string path = folder_ / "empty.part";
  EXPECT_EQ(Download(*session_, server_->Url("/empty"), path, Sha256Text(""), 0, nullptr), HttpError::kNone);
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(ReadAll(path), "");
  EXPECT_EQ(Download(*session_, server_->Url("/empty"), path, Sha256Text("x"), 0, nullptr), HttpError::kMismatch);
  EXPECT_FALSE(Exists(path));
}

TEST_F(HttpClientTest, DownloadAnsweredWithAnErrorStatusLeavesTheExistingFileAlone) {
  const std::string path = folder_ / "kept.part";
  std::ofstream(path, std::ios::binary) << "player's bytes";
  EXPECT_EQ(Download(*session_, server_->Url("/missing"), path, Sha256Text("not here"), 8, nullptr),
            HttpError::kBadStatus);
  EXPECT_EQ(ReadAll(path), "player's bytes");
}

TEST_F(HttpClientTest, DownloadStoppedOrCutOffLeavesNoFile) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "game.mpq.part";
  int calls = 0;
  EXPECT_EQ(Download(*session_, server_->Url("/file"), path, Sha256Text(bytes), bytes.size(),
                     [&](uint64_t) { return ++calls < 2; }),
            HttpError::kStopped);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(Exists(path));

  // Asked again for the rest, which never comes: cut short, and nothing stays.
  EXPECT_EQ(Download(*session_, server_->Url("/reset"), path, Sha256Text(bytes), bytes.size(), nullptr),
            HttpError::kCutShort);
  EXPECT_FALSE(Exists(path));
  // Cut short, the same answer is no answer to a fetch either, never a shorter body.
  EXPECT_EQ(Get("/reset", 1 << 20).error, HttpError::kNoAnswer);
}

TEST_F(HttpClientTest, DownloadThatEndsEarlyKeepsWhatArrivedAndTheNextOneAsksOnlyForTheRest) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "game.mpq.part";
  DownloadResume resume;
  EXPECT_EQ(Download(*session_, server_->Url("/reset"), path, Sha256Text(bytes), bytes.size(), nullptr, &resume),
            HttpError::kCutShort);
  ASSERT_EQ(resume.kept, 300u * 1024);
  EXPECT_EQ(resume.stopped_at, 300u * 1024);
  EXPECT_EQ(ReadAll(path), bytes.substr(0, resume.kept));

  std::vector<uint64_t> chunks;
  const DownloadProgress progress = [&](uint64_t chunk) {
    chunks.push_back(chunk);
    return true;
  };
  resume.continue_destination = true;
  last_range_.clear();
  ASSERT_EQ(Download(*session_, server_->Url("/ranged"), path, Sha256Text(bytes), bytes.size(), progress, &resume),
            HttpError::kNone);
  EXPECT_EQ(last_range_, "bytes=307200-");
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(resume.kept, 0u);
  // The bytes already there count as done first, so progress goes on from where it stopped.
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.front(), 307200u);
  uint64_t reported = 0;
  for (uint64_t chunk : chunks) reported += chunk;
  EXPECT_EQ(reported, bytes.size());
}

TEST_F(HttpClientTest, OnlyADownloadThatEndedEarlyKeepsItsBytes) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "game.mpq.part";
  DownloadResume resume;
  // More bytes than the size, and a whole file whose hash is wrong, are gone as without resume.
  EXPECT_EQ(Download(*session_, server_->Url("/file"), path, Sha256Text(bytes), 1000, nullptr, &resume),
            HttpError::kMismatch);
  EXPECT_EQ(resume.kept, 0u);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Download(*session_, server_->Url("/file"), path, Sha256Text("other"), bytes.size(), nullptr, &resume),
            HttpError::kMismatch);
  EXPECT_EQ(resume.kept, 0u);
  EXPECT_FALSE(Exists(path));
  // A body that ends before the size is asked for the rest; a site that has no more (416) is
  // no beginning to continue from.
  EXPECT_EQ(Download(*session_, server_->Url("/file"), path, Sha256Text(bytes), bytes.size() + 10, nullptr, &resume),
            HttpError::kCutShort);
  EXPECT_EQ(resume.stopped_at, bytes.size());
  EXPECT_EQ(resume.kept, 0u);
  EXPECT_FALSE(Exists(path));
}

TEST_F(HttpClientTest, ResumeAnsweredWithTheWholeFileStartsOver) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "game.mpq.part";
  std::ofstream(path, std::ios::binary) << "not the file's beginning";
  DownloadResume resume;
  resume.continue_destination = true;
  uint64_t reported = 0;
  const DownloadProgress progress = [&](uint64_t chunk) {
    reported += chunk;
    return true;
  };
  ASSERT_EQ(Download(*session_, server_->Url("/whole"), path, Sha256Text(bytes), bytes.size(), progress, &resume),
            HttpError::kNone);
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(reported, bytes.size());
  // Refused: the bytes placed to be continued don't stay under the destination name.
  std::ofstream(path, std::ios::binary) << "placed bytes";
  EXPECT_EQ(Download(*session_, server_->Url("/missing"), path, Sha256Text(bytes), bytes.size(), nullptr, &resume),
            HttpError::kBadStatus);
  EXPECT_FALSE(Exists(path));
}

TEST(JudgeResumeAnswer, OnlyTheExactRestOfTheSameFileContinues) {
  EXPECT_EQ(JudgeResumeAnswer(206, "bytes 100-999/1000", 100, 1000), ResumeAnswer::kContinue);
  EXPECT_EQ(JudgeResumeAnswer(206, "BYTES 100-999/1000", 100, 1000), ResumeAnswer::kContinue);
  EXPECT_EQ(JudgeResumeAnswer(200, "", 100, 1000), ResumeAnswer::kStartOver);
  for (const char* wrong : {"bytes 0-999/1000", "bytes 101-999/1000", "bytes 100-998/1000", "bytes 100-999/1001",
                            "bytes 100-999/*", "bytes */1000", "bytes 100-999", "bytes=100-999/1000", "100-999/1000",
                            "bytes 100--999/1000", "bytes +100-999/1000", ""}) {
    EXPECT_EQ(JudgeResumeAnswer(206, wrong, 100, 1000), ResumeAnswer::kRefused) << wrong;
  }
  EXPECT_EQ(JudgeResumeAnswer(416, "bytes */1000", 100, 1000), ResumeAnswer::kRefused);
  EXPECT_EQ(JudgeResumeAnswer(404, "", 100, 1000), ResumeAnswer::kRefused);
}

TEST(RangePlanning, AFileIsAskedForInBodiesOfAtMostTheLimit) {
  constexpr uint64_t kGiB = kMaxBodyBytes;
  const uint64_t size = 4 * kGiB + kGiB / 2 + 5;  // past 4 GiB, where 32-bit counts wrap
  std::vector<std::string> headers;
  for (uint64_t offset = 0; offset < size;) {
    const ByteSpan span = NextSpan(offset, size);
    ASSERT_EQ(span.first, offset);
    ASSERT_LE(span.end - span.first, kGiB);
    headers.push_back(RangeHeader(span, size));
    offset = span.end;
  }
  EXPECT_EQ(headers,
            (std::vector<std::string>{"Range: bytes=0-1073741823\r\n", "Range: bytes=1073741824-2147483647\r\n",
                                      "Range: bytes=2147483648-3221225471\r\n",
                                      "Range: bytes=3221225472-4294967295\r\n", "Range: bytes=4294967296-\r\n"}));
  // Up to the limit, a file is one plain request, and its rest after a resume one open range.
  EXPECT_EQ(RangeHeader(NextSpan(0, kGiB), kGiB), "");
  EXPECT_EQ(RangeHeader(NextSpan(0, 0), 0), "");
  EXPECT_EQ(RangeHeader(NextSpan(100, kGiB), kGiB), "Range: bytes=100-\r\n");
  EXPECT_EQ(RangeHeader(NextSpan(100, kGiB + 100), kGiB + 100), "Range: bytes=100-\r\n");
  EXPECT_EQ(RangeHeader(NextSpan(99, kGiB + 100), kGiB + 100), "Range: bytes=99-1073741922\r\n");
}

TEST(JudgeRangeAnswer, A206MustCarryExactlyTheSpanAskedFor) {
  const ByteSpan asked{1073741824, 2147483648};
  const uint64_t size = 4831838213;
  EXPECT_EQ(JudgeRangeAnswer(206, "bytes 1073741824-2147483647/4831838213", asked, size), ResumeAnswer::kContinue);
  EXPECT_EQ(JudgeRangeAnswer(200, "", asked, size), ResumeAnswer::kStartOver);
  for (const char* wrong : {"bytes 1073741824-4831838212/4831838213", "bytes 1073741824-2147483646/4831838213",
                            "bytes 1073741824-2147483647/2147483648", "bytes 0-1073741823/4831838213"}) {
    EXPECT_EQ(JudgeRangeAnswer(206, wrong, asked, size), ResumeAnswer::kRefused) << wrong;
  }
}

TEST_F(HttpClientTest, ALargeFileComesInConsecutiveRangesIntoOneFile) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "big.mpq.part";
  SetMaxBodyBytes(*session_, 250000);
  uint64_t reported = 0;
  const DownloadProgress progress = [&](uint64_t chunk) {
    reported += chunk;
    return true;
  };
  ranges_.clear();
  ASSERT_EQ(Download(*session_, server_->Url("/ranged"), path, Sha256Text(bytes), bytes.size(), progress),
            HttpError::kNone);
  EXPECT_EQ(ranges_, (std::vector<std::string>{"bytes=0-249999", "bytes=250000-499999", "bytes=500000-"}));
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(reported, bytes.size());

  // A site that ignores ranges sends the whole file at the first request, and that is taken.
  reported = 0;
  ASSERT_EQ(Download(*session_, server_->Url("/whole"), path, Sha256Text(bytes), bytes.size(), progress),
            HttpError::kNone);
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(reported, bytes.size());
}

TEST_F(HttpClientTest, AnAnswerCutShortIsAskedAgainFromWhereItStoppedAFewTimes) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "big.mpq.part";
  SetMaxBodyBytes(*session_, 250000);
  uint64_t reported = 0;
  const DownloadProgress progress = [&](uint64_t chunk) {
    reported += chunk;
    return true;
  };
  ranges_.clear();
  cuts_left_ = 2;
  ASSERT_EQ(Download(*session_, server_->Url("/flaky"), path, Sha256Text(bytes), bytes.size(), progress),
            HttpError::kNone);
  EXPECT_EQ(ranges_, (std::vector<std::string>{"bytes=0-249999", "bytes=102400-352399", "bytes=204800-454799",
                                               "bytes=454800-"}));
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(reported, bytes.size());

  // Cut every time: three tries after the first, then the bytes that came are kept and the
  // furthest byte is named.
  ranges_.clear();
  cuts_left_ = 100;
  DownloadResume resume;
  EXPECT_EQ(Download(*session_, server_->Url("/flaky"), path, Sha256Text(bytes), bytes.size(), nullptr, &resume),
            HttpError::kCutShort);
  EXPECT_EQ(ranges_.size(), 4u);
  EXPECT_EQ(resume.stopped_at, 4u * 102400);
  EXPECT_EQ(resume.kept, 4u * 102400);
  EXPECT_EQ(ReadAll(path), bytes.substr(0, 4 * 102400));
  cuts_left_ = 0;
}

TEST_F(HttpClientTest, EarlierBytesThatDontHashRightAreFetchedWholeOnce) {
  const std::string bytes = GameFileBytes();
  const std::string path = folder_ / "game.mpq.part";
  uint64_t reported = 0;
  const DownloadProgress progress = [&](uint64_t chunk) {
    reported += chunk;
    return true;
  };
  DownloadResume resume;
  resume.continue_destination = true;
  std::string wrong = bytes.substr(0, 1000);
  wrong[10] ^= 1;
  std::ofstream(path, std::ios::binary) << wrong;
  ranges_.clear();
  ASSERT_EQ(Download(*session_, server_->Url("/ranged"), path, Sha256Text(bytes), bytes.size(), progress, &resume),
            HttpError::kNone);
  EXPECT_EQ(ranges_, (std::vector<std::string>{"bytes=1000-", ""}));
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(reported, bytes.size());  // the bytes fetched twice are counted once

  // All of the file already there, right: checked without a request; wrong: fetched once.
  ranges_.clear();
  const int before = server_->requests();
  ASSERT_EQ(Download(*session_, server_->Url("/ranged"), path, Sha256Text(bytes), bytes.size(), nullptr, &resume),
            HttpError::kNone);
  EXPECT_EQ(server_->requests(), before);
  std::string altered = bytes;
  altered[bytes.size() - 1] ^= 1;
  std::ofstream(path, std::ios::binary) << altered;
  ASSERT_EQ(Download(*session_, server_->Url("/ranged"), path, Sha256Text(bytes), bytes.size(), nullptr, &resume),
            HttpError::kNone);
  EXPECT_EQ(ranges_, std::vector<std::string>{""});
  EXPECT_EQ(ReadAll(path), bytes);
}

TEST_F(HttpClientTest, DownloadIntoAFolderThatIsntThereCantWrite) {
  const std::string bytes = GameFileBytes();
  EXPECT_EQ(Download(*session_, server_->Url("/file"), folder_ / "no/such/folder/f.part", Sha256Text(bytes),
                     bytes.size(), nullptr),
            HttpError::kCannotWrite);
}

TEST(HttpFailureReason, NamesTheThreeReasonsThePlayerSees) {
  EXPECT_EQ(RequestFailureReason(HttpError::kBadAddress), "the realm's address in this launcher isn't one");
  EXPECT_EQ(RequestFailureReason(HttpError::kTooLarge), "the realm sent more than expected");
  for (HttpError e : {HttpError::kNoAnswer, HttpError::kOutOfMemory, HttpError::kBadStatus, HttpError::kStopped,
                      HttpError::kMismatch, HttpError::kCannotWrite}) {
    EXPECT_EQ(RequestFailureReason(e), "no answer; check your connection");
  }
}

}  // namespace
}  // namespace vantrel
