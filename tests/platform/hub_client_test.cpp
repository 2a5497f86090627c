/*
 * Runs HubClient::snapshot against a scripted repository behind a local HTTP server and checks the
 * files it leaves in a temporary cache folder. The fixture joins the two: the settings it hands
 * out carry the server's address and the cache path, so successive clients in one test share the
 * cache and differ only in endpoint or offline flag. Faults are set on the repository before a
 * snapshot and stay until clearFaults, so the table-driven tests reset them at the start of each
 * case. The request log then shows what went over the wire. A last test needs no server and checks
 * how environment variables become settings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/hub/hub_client.h"
#include "platform/hub/hub_error.h"
#include "platform/hub/hub_settings.h"
#include "support/fake_hub_repo.h"
#include "support/local_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using vora::hub::HubClient;
using vora::hub::HubError;
using vora::hub::HubSettings;
using vora::test::FakeHubRepo;
using vora::test::LocalHttpServer;
using vora::test::readFile;
using vora::test::TempFolder;

namespace {

const std::string repoId = "acme/tiny-models";
const std::string commit = "0123456789abcdef0123456789abcdef01234567";
const std::string weights(3000, 'w');  // large enough that a half-way cut is obvious
const std::string config = R"({"sources": ["drums", "bass"]})";
const std::string readme = "# tiny models\n";
// The order matters to the full snapshot test: it expects the first logged request to be for
// tiny.safetensors and the last one to be for README.md.
const std::vector<std::string> requested = {"tiny.safetensors", "tiny_config.json", "README.md"};

// A repository with the weights behind a storage redirect (as large files are served) and the
// small files answered directly, plus a cache folder and a client pointed at both.
class HubClientTest : public ::testing::Test {
 protected:
  // The server is built from the repository's handler, yet the storage address is known only once
  // the server exists. So the repository comes first in the list and gets its storage base in the
  // body, before a test can ask for the large file.
  HubClientTest() : repo(repoId, commit), server(repo.handler()) {
    repo.setStorageBase(server.baseUrl());
    repo.addFile("tiny.safetensors", weights, /*large=*/true);
    repo.addFile("tiny_config.json", config);
    repo.addFile("README.md", readme);
  }

  HubSettings settings(bool offline = false) const {
    return HubSettings{server.baseUrl(), cache.path(), offline};
  }
  // Names a port from unusedPort(), so connecting fails instead of returning an HTTP error. The
  // cache path stays the fixture's own, which lets a test combine a dead endpoint with a filled
  // cache.
  HubSettings settingsForDownServer() const {
    return HubSettings{"http://127.0.0.1:" + std::to_string(LocalHttpServer::unusedPort()), cache.path(), false};
  }
  // The slash of the repository id becomes "--" after a "models--" prefix, so acme/tiny-models is
  // one folder directly under the cache. The name is spelled out by hand to pin the layout, and
  // must change together with repoId.
  fs::path repoFolder() const { return cache.path() / "models--acme--tiny-models"; }
  fs::path snapshotFolder() const { return repoFolder() / "snapshots" / commit; }

  // Each comparison adds 0 or 1. The count covers the whole life of the server, so a test that
  // wants the cost of one step has to compare two readings.
  std::size_t countRequests(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.method == method;
    return n;
  }

  // A download that fails early may never create the blobs folder, and directory_iterator throws
  // on a missing path, so that case returns an empty list.
  std::vector<std::string> blobFolderEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(repoFolder() / "blobs")) return names;
    for (const auto& entry : fs::directory_iterator(repoFolder() / "blobs")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Members are built in the order of declaration, whatever the initializer list says. repo must
  // stay above server, whose constructor takes repo.handler(), and it is then also destroyed after
  // the server that uses it.
  TempFolder cache;
  FakeHubRepo repo;
  LocalHttpServer server;
};

TEST_F(HubClientTest, FullSnapshotUsesTheSharedCacheLayoutAndIsReusedWithoutDownloading) {
  const fs::path folder = HubClient(settings()).snapshot(repoId, "main", requested);

  // The folder is named after the commit, not after the requested "main". The link between the two
  // is the refs/main file checked below, whose whole content is the commit id with no line end.
  EXPECT_EQ(folder, snapshotFolder());
  EXPECT_EQ(readFile(folder / "tiny.safetensors"), weights);
  EXPECT_EQ(readFile(folder / "tiny_config.json"), config);
  EXPECT_EQ(readFile(folder / "README.md"), readme);
  EXPECT_EQ(readFile(repoFolder() / "refs" / "main"), commit);
  // Snapshot entries are relative links to blobs named by entity tag.
  EXPECT_EQ(fs::read_symlink(folder / "tiny.safetensors"),
            fs::path("../../blobs") / FakeHubRepo::etagOf(weights, true));
  EXPECT_EQ(fs::read_symlink(folder / "tiny_config.json"),
            fs::path("../../blobs") / FakeHubRepo::etagOf(config, false));
  EXPECT_EQ(readFile(repoFolder() / "blobs" / FakeHubRepo::etagOf(weights, true)), weights);
  // Once the first answer names the commit, the rest is fetched at that commit.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, "/acme/tiny-models/resolve/main/tiny.safetensors");
  EXPECT_EQ(requests.back().target, "/acme/tiny-models/resolve/" + commit + "/README.md");
  const std::size_t getsAfterFirst = countRequests("GET");
  EXPECT_EQ(getsAfterFirst, 4u);  // three files, the weights through one redirect

  // A second snapshot only asks for metadata: every blob is already there.
  EXPECT_EQ(HubClient(settings()).snapshot(repoId, "main", requested), snapshotFolder());
  // Only GET requests are compared, so the second run may still send other methods, but a single
  // repeated download would raise the count above 4.
  EXPECT_EQ(countRequests("GET"), getsAfterFirst);
}

// A missing file is not an error for the snapshot: the call returns normally and the file is
// simply not in the folder. The absence is recorded under .no_exist, by commit and file name, so
// the record holds for that commit alone.
TEST_F(HubClientTest, FilesTheRepositoryLacksAreSkippedAndRememberedAsAbsent) {
  repo.removeFile("README.md");
  repo.removeFile("tiny_config.json");
  const fs::path folder = HubClient(settings()).snapshot(repoId, "main", requested);

  EXPECT_EQ(folder, snapshotFolder());
  EXPECT_EQ(readFile(folder / "tiny.safetensors"), weights);
  EXPECT_FALSE(fs::exists(folder / "README.md"));
  EXPECT_FALSE(fs::exists(folder / "tiny_config.json"));
  EXPECT_TRUE(fs::exists(repoFolder() / ".no_exist" / commit / "README.md"));
  EXPECT_TRUE(fs::exists(repoFolder() / ".no_exist" / commit / "tiny_config.json"));
}

TEST_F(HubClientTest, FailuresWithAColdCacheAreReportedWithTheirCause) {
  struct Case {
    std::string name;
    // Run inside the loop and not while the table is built, because the first case changes the
    // shared repository and would otherwise affect the ones after it.
    std::function<HubSettings()> prepare;
    std::string expectedText;
  };
  const std::vector<Case> cases = {
      {"server error", [&] { repo.failEveryRequestWith(500); return settings(); }, "HTTP 500"},
      {"server down", [&] { return settingsForDownServer(); }, "Cannot reach http://127.0.0.1:"},
      {"unknown repository", [&] { return settings(); }, "not found"},
      {"offline", [&] { return settings(/*offline=*/true); }, "Offline mode is on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to come before prepare(), which may set a fault of its own. Without it the 500
    // from the first case would still be active for the unknown repository, which would then not
    // report "not found".
    repo.clearFaults();
    const HubSettings s = c.prepare();
    const std::string id = c.name == "unknown repository" ? "acme/other" : repoId;
    // A plain try block is used because the text of the error is checked as well as its type. An
    // exception of another type is not caught here and fails the test.
    try {
      HubClient(s).snapshot(id, "main", requested);
      ADD_FAILURE() << "snapshot succeeded";
    } catch (const HubError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expectedText), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(snapshotFolder()));
  }
}

TEST_F(HubClientTest, AWarmCacheAnswersWhenTheNetworkFailsOrIsSwitchedOff) {
  // This online run fills the cache that all the cases below rely on. They only read from it, so
  // their order does not matter.
  const fs::path warm = HubClient(settings()).snapshot(repoId, "main", requested);
  struct Case {
    std::string name;
    std::function<HubSettings()> prepare;
  };
  const std::vector<Case> cases = {
      {"server error", [&] { repo.failEveryRequestWith(500); return settings(); }},
      {"server down", [&] { return settingsForDownServer(); }},
      {"offline", [&] { return settings(/*offline=*/true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repo.clearFaults();
    const HubSettings s = c.prepare();
    const std::size_t before = server.requests().size();
    const fs::path folder = HubClient(s).snapshot(repoId, "main", requested);
    EXPECT_EQ(folder, warm);
    EXPECT_EQ(readFile(folder / "tiny.safetensors"), weights);
    // Only offline mode promises silence. With a server error the client may ask first and turn to
    // the cache after the failure, so the log is not compared there.
    if (c.name == "offline") {
      EXPECT_EQ(server.requests().size(), before);
    }
  }
}

TEST_F(HubClientTest, AWarmCacheWithoutEveryRequestedFileDoesNotHideANetworkFailure) {
  // Leaves the commit known and one of three files cached. The later request for all three cannot
  // be met from that, so it must throw instead of returning a folder that lacks the weights
  // without saying so.
  HubClient(settings()).snapshot(repoId, "main", {"tiny_config.json"});
  repo.failEveryRequestWith(500);
  EXPECT_THROW(HubClient(settings()).snapshot(repoId, "main", requested), HubError);
}

TEST_F(HubClientTest, AnInterruptedDownloadLeavesNoFileUnderACacheName) {
  struct Case {
    std::string name;
    std::string file;
    bool announceLength;
  };
  const std::vector<Case> cases = {
      {"large file, length announced", "tiny.safetensors", true},
      {"small file, length announced", "tiny_config.json", true},
      {"small file, no length, only the metadata size shows the cut", "tiny_config.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every pass ends with a complete download, so the repository's folder is removed to make the
    // next one start cold. Otherwise the files would already be cached and the cut body might
    // never be requested.
    fs::remove_all(cache.path() / "models--acme--tiny-models");
    repo.clearFaults();
    repo.cutBodyOf(c.file, c.announceLength);

    EXPECT_THROW(HubClient(settings()).snapshot(repoId, "main", requested), HubError);
    // Only the cut file is looked for. Files ahead of it in the request, such as the weights when
    // tiny_config.json is cut, may already have arrived whole.
    EXPECT_FALSE(fs::exists(snapshotFolder() / c.file));
    for (const auto& name : blobFolderEntries()) {
      EXPECT_EQ(name.find(".incomplete"), std::string::npos) << name;  // no temporary left behind
    }

    // The next attempt starts over and completes.
    repo.clearFaults();
    const fs::path folder = HubClient(settings()).snapshot(repoId, "main", requested);
    EXPECT_EQ(readFile(folder / "tiny.safetensors"), weights);
    EXPECT_EQ(readFile(folder / "tiny_config.json"), config);
  }
}

TEST_F(HubClientTest, UnsafeNamesAreRejectedBeforeAnyRequest) {
  // The first ten rows have a bad repository id with a good file list, the last five a good id
  // with a bad list. An empty list counts as bad too.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", requested},
      {"acme", requested},
      {"acme/tiny/extra", requested},
      {"../tiny", requested},
      {"acme/..", requested},
      {"./tiny", requested},
      {"acme/tiny models", requested},
      {"acme/tiny%2F..", requested},
      {"acme/tiny?x=1", requested},
      {"/tiny", requested},
      {repoId, {"../escape.json"}},
      {repoId, {"/etc/passwd"}},
      {repoId, {"a//b.json"}},
      {repoId, {"sub/./b.json"}},
      {repoId, {}},
  };
  for (const auto& [id, files] : cases) {
    // front() on an empty vector is undefined behaviour, so the row without files gets a label of
    // its own.
    SCOPED_TRACE(id + " " + (files.empty() ? "<no files>" : files.front()));
    EXPECT_THROW(HubClient(settings()).snapshot(id, "main", files), HubError);
  }
  // Checked once after the loop, so it covers all rows together: no name led to a request, and
  // none created even an empty folder in the cache.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_empty(cache.path()));
}

TEST(HubSettingsTest, EnvironmentSelectsEndpointCacheAndOfflineMode) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string endpoint;
    std::string cacheDir;
    bool offline;
  };
  // The rows fix the precedence of the cache variables: HF_HUB_CACHE, then HUGGINGFACE_HUB_CACHE,
  // then HF_HOME with /hub, then XDG_CACHE_HOME with /huggingface/hub, and last the .cache folder
  // in HOME. The first two are used as the folder itself with nothing appended, and a leading "~"
  // becomes HOME, so "~/c" gives /home/u/c.
  const std::vector<Case> cases = {
      {"defaults", {}, "https://huggingface.co", "/home/u/.cache/huggingface/hub", false},
      {"endpoint without trailing slash", {{"HF_ENDPOINT", "http://127.0.0.1:9/"}}, "http://127.0.0.1:9",
       "/home/u/.cache/huggingface/hub", false},
      {"empty endpoint is unset", {{"HF_ENDPOINT", ""}}, "https://huggingface.co",
       "/home/u/.cache/huggingface/hub", false},
      {"cache home", {{"XDG_CACHE_HOME", "/x"}}, "https://huggingface.co", "/x/huggingface/hub", false},
      {"hub home", {{"HF_HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "https://huggingface.co", "/h/hub", false},
      {"legacy cache variable", {{"HUGGINGFACE_HUB_CACHE", "/legacy"}, {"HF_HOME", "/h"}},
       "https://huggingface.co", "/legacy", false},
      {"cache variable wins", {{"HF_HUB_CACHE", "~/c"}, {"HUGGINGFACE_HUB_CACHE", "/legacy"}},
       "https://huggingface.co", "/home/u/c", false},
      {"offline 1", {{"HF_HUB_OFFLINE", "1"}}, "https://huggingface.co", "/home/u/.cache/huggingface/hub", true},
      {"offline true", {{"HF_HUB_OFFLINE", "True"}}, "https://huggingface.co", "/home/u/.cache/huggingface/hub",
       true},
      {"offline yes", {{"HF_HUB_OFFLINE", "yes"}}, "https://huggingface.co", "/home/u/.cache/huggingface/hub",
       true},
      {"offline 0", {{"HF_HUB_OFFLINE", "0"}}, "https://huggingface.co", "/home/u/.cache/huggingface/hub",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vora::test::ScopedEnv env;
    // Clears every variable the table uses, so that values from the shell that started the tests
    // cannot decide a case. A variable added to the table belongs in this list as well.
    for (const char* name : {"HF_ENDPOINT", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME",
                             "XDG_CACHE_HOME", "HF_HUB_OFFLINE"}) {
      env.unset(name);
    }
    // A fixed HOME gives the default folder and the "~" row a known answer on any machine.
    env.set("HOME", "/home/u");
    for (const auto& [name, value] : c.env) env.set(name, value);
    const HubSettings s = HubSettings::fromEnvironment();
    EXPECT_EQ(s.endpoint, c.endpoint);
    EXPECT_EQ(s.cacheDir, fs::path(c.cacheDir));
    EXPECT_EQ(s.offline, c.offline);
  }
}

}  // namespace
