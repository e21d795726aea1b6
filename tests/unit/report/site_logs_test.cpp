#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "launcher/jobs.h"
#include "realm-site/crash_signature.h"
#include "realm-site/reports.h"
#include "report/zip.h"
#include "unit/report/report_fixture.h"

namespace vantrel {
namespace {

// std::regex trips a false warning of GCC under the sanitizers, so ids are checked by hand.
bool IsHexId(std::string_view id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string Pack(const std::vector<ReportEntry>& entries) {
  std::string archive;
  EXPECT_TRUE(PackReport(entries.data(), static_cast<uint32_t>(entries.size()), true, &archive));
  return archive;
}

TEST(SiteZipDirectory, ReadsOurArchivesAndRefusesBrokenOnes) {
  const std::string archive = Pack({{"game/a.log", std::string(3000, 'a'), 0}, {"launcher.txt", "x", 0}});
  std::vector<site::ZipEntryInfo> entries;
  ASSERT_TRUE(site::ReadZipDirectory(archive, &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "game/a.log");
  EXPECT_EQ(entries[0].method, 8);
  EXPECT_EQ(entries[0].size, 3000u);
  EXPECT_EQ(entries[1].name, "launcher.txt");
  EXPECT_TRUE(site::ReadZipDirectory(Pack({}), &entries));
  EXPECT_TRUE(entries.empty());
  // A trailing comment is allowed when the end record says so.
  std::string commented = archive;
  commented[commented.size() - 2] = 3;
  EXPECT_TRUE(site::ReadZipDirectory(commented + "abc", &entries));

  EXPECT_FALSE(site::ReadZipDirectory("", &entries));
  EXPECT_FALSE(site::ReadZipDirectory("this is not a zip archive at all", &entries));
  EXPECT_FALSE(site::ReadZipDirectory(archive.substr(0, archive.size() - 1), &entries));
  EXPECT_FALSE(site::ReadZipDirectory(archive.substr(1), &entries));
  EXPECT_FALSE(site::ReadZipDirectory(archive + "x", &entries));
  // Every corrupted byte of the directory or end record is either caught or harmless.
  for (size_t i = archive.rfind("PK\x01\x02", std::string::npos, 4); i < archive.size(); ++i) {
    std::string broken = archive;
    broken[i] = static_cast<char>(broken[i] ^ 0xA5);
    site::ReadZipDirectory(broken, &entries);
  }
  std::string bad_offset = archive;
  bad_offset[bad_offset.size() - 6] = 0x7F;
  EXPECT_FALSE(site::ReadZipDirectory(bad_offset, &entries));
}

TEST(SiteReportId, IsFreshHex) {
  const std::string a = site::NewReportId();
  const std::string b = site::NewReportId();
  EXPECT_TRUE(IsHexId(a));
  EXPECT_NE(a, b);
}

// The launcher's own upload job against the site's log routes.
class SiteLogs : public testing_support::ReportTree {
 protected:
  void SetUp() override {
    ReportTree::SetUp();
    std::filesystem::create_directories(root_ + "/realm/files");
    // A refusal sent before the body is read closes the connection under the client's write.
    signal(SIGPIPE, SIG_IGN);
    StartSite(2048);
  }
  void StartSite(uint64_t quota_mib) {
    server_.reset();
    site::RealmConfig config;
    config.realm = "Test";
    config.operator_token = kToken;
    config.report_quota_mib = quota_mib;
    reports_ = std::make_unique<site::Reports>(root_ + "/realm", config);
    std::string error;
    ASSERT_TRUE(reports_->Open(&error)) << error;
    server_ = std::make_unique<site::HttpServer>();
    reports_->AddRoutes(*server_);
    ASSERT_TRUE(server_->Start(site::ListenAddress{"127.0.0.1", 0, "", ""}, &error)) << error;
    context_.realm_address = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    server_.reset();
    ReportTree::TearDown();
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_->port()); }

  static constexpr const char* kToken = "op-secret-0123456789";
  std::unique_ptr<site::Reports> reports_;
  std::unique_ptr<site::HttpServer> server_;
};

TEST_F(SiteLogs, StoresTheReportBehindItsPrivateLink) {
  Put(game_ + "/net.log", "net <b>log</b>");
  context_.job_kind = JobKind::kGather;
  RunGathering(context_);
  const std::string log = state_.report_entries[0].content;
  context_.job_kind = JobKind::kUpload;
  context_.account.Set("Mira<script>");
  context_.note.Set("lag & crash");
  RunUpload(context_);
  ASSERT_EQ(Traces().back(), "[vantrel] finish: Sent |  | ready=1");
  const std::string link = std::string(state_.report_link.View());
  const std::string prefix = context_.realm_address + "/reports/";
  ASSERT_EQ(link.substr(0, prefix.size()), prefix);
  const std::string id = link.substr(prefix.size());
  ASSERT_TRUE(IsHexId(id)) << link;

  httplib::Client client = Client();
  auto page = client.Get("/reports/" + id);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("game/net.log"), std::string::npos);
  EXPECT_NE(page->body.find("launcher.txt"), std::string::npos);
  EXPECT_NE(page->body.find("Mira&lt;script&gt;"), std::string::npos);
  EXPECT_NE(page->body.find("lag &amp; crash"), std::string::npos);
  auto download = client.Get("/reports/" + id + "/download");
  ASSERT_TRUE(download);
  std::vector<site::ZipEntryInfo> entries;
  ASSERT_TRUE(site::ReadZipDirectory(download->body, &entries));
  EXPECT_EQ(entries.size(), 2u);

  EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"report-" + id + ".zip\"");

  // Only the operator can list reports, with the token in a header, never in the address; a
  // browser is asked for it as a password.
  auto asked = client.Get("/reports");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->status, 401);
  EXPECT_EQ(asked->get_header_value("WWW-Authenticate").rfind("Basic realm=", 0), 0u);
  EXPECT_EQ(client.Get(std::string("/reports?token=") + kToken)->status, 401);
  for (const httplib::Headers& good :
       {httplib::Headers{{"Authorization", std::string("Bearer ") + kToken}},
        httplib::Headers{{"Authorization", "Basic YW55b25lOm9wLXNlY3JldC0wMTIzNDU2Nzg5"}}}) {
    auto listed = client.Get("/reports", good);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_NE(listed->body.find("no crash report"), std::string::npos);
    auto group = client.Get(("/reports/group/" + site::GroupId(site::kNoCrashReport)).c_str(), good);
    ASSERT_TRUE(group);
    EXPECT_NE(group->body.find("/reports/" + id), std::string::npos);
  }
  // Guessing is cut off: after ten wrong tokens even the right one waits.
  for (unsigned i = 0; i < site::kTokenFailuresPerAddress; ++i) {
    EXPECT_EQ(client.Get("/reports", {{"Authorization", "Bearer guess-" + std::to_string(i)}})->status, 401);
  }
  EXPECT_EQ(client.Get("/reports", {{"Authorization", std::string("Bearer ") + kToken}})->status, 429);
  EXPECT_EQ(client.Get("/reports/" + std::string(32, '0'))->status, 404);
  EXPECT_EQ(client.Get("/reports/..%2F..%2Frealm.json")->status, 404);
}

TEST_F(SiteLogs, RefusesWhatIsNotAReport) {
  httplib::Client client = Client();
  auto not_zip = client.Post("/api/launcher/logs", "hello", "application/octet-stream");
  ASSERT_TRUE(not_zip);
  EXPECT_EQ(not_zip->status, 400);
  EXPECT_EQ(not_zip->body, R"({"error":"the upload isn't a zip archive","ok":false,"url":""})");
  // Refused from the head alone (the hostile-client tests send oversized ones).
  auto gzipped =
      client.Post("/api/launcher/logs", {{"Content-Encoding", "gzip"}}, Pack({}), "application/octet-stream");
  ASSERT_TRUE(gzipped);
  EXPECT_EQ(gzipped->status, 415);
  const auto stored = [this] {
    size_t count = 0;
    for (const auto& item : std::filesystem::directory_iterator(root_ + "/realm/reports")) count += item.is_directory();
    return count;
  };
  EXPECT_EQ(stored(), 0u);

  // A path the site does not serve: the answer is not one the launcher can read.
  const std::string address = context_.realm_address;
  context_.realm_address += "/nowhere";
  RunUpload(context_);
  EXPECT_EQ(Traces().back(), "[vantrel] finish: The site's answer didn't make sense |  | ready=1");

  // One address sends at most ten reports in ten minutes; the launcher shows the reason.
  context_.realm_address = address;
  int kept = 0;
  for (int i = 0; i < 12; ++i)
    kept += client.Post("/api/launcher/logs", Pack({}), "application/octet-stream")->status == 200;
  EXPECT_EQ(kept, static_cast<int>(site::kReportsPerAddress) - 1);  // the first try above counted
  RunUpload(context_);
  EXPECT_EQ(Traces().back(),
            "[vantrel] finish: The site didn't keep the logs | too many reports from your address; try again in ten "
            "minutes | ready=1");
  EXPECT_EQ(stored(), site::kReportsPerAddress - 1);
}

TEST_F(SiteLogs, TheStoreKeepsToItsQuotaAndPruneFreesIt) {
  StartSite(1);
  httplib::Client client = Client();
  std::string dump(700000, '\0');
  uint32_t noise = 12345;
  for (char& c : dump) c = static_cast<char>((noise = noise * 1103515245 + 12345) >> 24);  // won't compress
  const std::string report = Pack({{"crash.dmp", dump, 0}});
  EXPECT_EQ(client.Post("/api/launcher/logs", report, "application/octet-stream")->status, 200);
  auto full = client.Post("/api/launcher/logs", report, "application/octet-stream");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 507);
  EXPECT_NE(full->body.find("no room"), std::string::npos);

  // prune removes what is older than asked, counted from when it was received.
  uint64_t removed = 0;
  uint64_t freed = 0;
  std::string error;
  ASSERT_TRUE(site::PruneReports(root_ + "/realm", 1, &removed, &freed, &error)) << error;
  EXPECT_EQ(removed, 0u);
  for (const auto& item : std::filesystem::directory_iterator(root_ + "/realm/reports")) {
    if (!item.is_directory()) continue;  // the console's index lives beside the reports
    std::filesystem::last_write_time(item.path() / "meta.json",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(49));
  }
  ASSERT_TRUE(site::PruneReports(root_ + "/realm", 2, &removed, &freed, &error)) << error;
  EXPECT_EQ(removed, 1u);
  EXPECT_GT(freed, report.size());
  StartSite(1);
  EXPECT_EQ(Client().Post("/api/launcher/logs", report, "application/octet-stream")->status, 200);
}

}  // namespace
}  // namespace vantrel
