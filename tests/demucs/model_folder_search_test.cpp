/*
 * Exercises the search for a model folder from end to end: local candidates in a fixed order, then
 * a download from the hub, then the error when both fail. A case builds its own SearchWorld, lays
 * out files and variables in it, and only then calls resolveModelDirectory, because the search
 * reads the environment and the current directory of the whole process. The download tests add a
 * FakeHubRepo served by a LocalHttpServer and point the world at it. The last two tests need no
 * world and check the clean-up of repository names and the blocking helper.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "demucs/api/demucs_error.h"
#include "demucs/loading/model_loader.h"
#include "support/fake_hub_repo.h"
#include "support/local_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using demucs::DemucsError;
using demucs::ModelLoader;
using vora::test::FakeHubRepo;
using vora::test::LocalHttpServer;
using vora::test::readFile;
using vora::test::writeFile;

namespace {

const std::string model = "htdemucs";

// A controlled world for one search: HOME, the current directory and every variable the search
// and the hub client read. The hub endpoint points at a closed local port unless a test sets its
// own server, so nothing here can reach a real host.
class SearchWorld {
 public:
  // The old current directory is captured in the initializer list, before the body changes it, so
  // the destructor can go back to it.
  SearchWorld() : previousCwd_(fs::current_path()) {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    // Values from the developer's own shell would add candidates or redirect the download, so
    // these start unset. HOME, HF_HUB_CACHE and HF_ENDPOINT are given values of their own below.
    for (const char* name : {"XDG_DATA_HOME", "DEMUCS_MLX_SORVEN_MODEL_DIR", "DEMUCS_MLX_SORVEN_MODEL_REPO",
                             "HF_HUB_OFFLINE", "HF_HOME", "HUGGINGFACE_HUB_CACHE", "XDG_CACHE_HOME"}) {
      env.unset(name);
    }
    env.set("HOME", home().string());
    // The cache folder is named but not created, so a test can tell from its absence that nothing
    // was written there.
    env.set("HF_HUB_CACHE", hubCache().string());
    pointHubAt("http://127.0.0.1:" + std::to_string(LocalHttpServer::unusedPort()));
    // A throw here skips the destructor body, which is right because the current directory has not
    // changed yet.
    if (::chdir((root_ / "work").c_str()) != 0) throw std::runtime_error("chdir failed");
    // Read back from the system instead of using root_ / "work", since the reported path has
    // symbolic links resolved. On macOS a temporary path often passes through one, and the plain
    // join would then not compare equal to a candidate built from the current directory.
    work_ = fs::current_path();
  }
  // The body runs before the members are destroyed, so the process has left the temporary tree by
  // the time root_ goes away.
  ~SearchWorld() { fs::current_path(previousCwd_); }

  fs::path root() const { return root_.path(); }
  fs::path home() const { return root_ / "home"; }
  const fs::path& work() const { return work_; }
  fs::path hubCache() const { return root_ / "hub-cache"; }
  void pointHubAt(const std::string& endpoint) { env.set("HF_ENDPOINT", endpoint); }

  // With both flags true the folder qualifies; switching one off gives a folder that the search
  // must pass over. Missing parents are created too, and a folder that already exists is kept, so
  // a folder and its subfolder can be filled in either order.
  static void placeModel(const fs::path& folder, bool weights = true, bool config = true) {
    fs::create_directories(folder);
    if (weights) writeFile(folder / (model + ".safetensors"), "weights");
    if (config) writeFile(folder / (model + "_config.json"), "{}");
  }

  // Public because the cases set variables directly. It is declared before root_, so it is built
  // first and destroyed last.
  vora::test::ScopedEnv env;

 private:
  vora::test::TempFolder root_;
  fs::path previousCwd_;
  fs::path work_;
};

// Formats paths the way the search error lists them, for comparison with its text. The separator
// is added only once text holds something, so two paths give "/a, /b" and an empty list gives an
// empty string.
std::string joined(const std::vector<fs::path>& paths) {
  std::string text;
  for (const auto& p : paths) text += (text.empty() ? "" : ", ") + p.string();
  return text;
}

// Order is shown mostly by pairs: a case fills two candidates and expects the earlier one. Chained
// together, the later cases put the home cache before .scratch/models, that before Models, and
// that before the plain subfolder. When a new candidate is added, it needs a case against its
// neighbour.
TEST(ModelFolderSearch, TheFirstCandidateHoldingBothFilesWins) {
  struct Case {
    std::string name;
    // Builds the folders and returns the preferred folder to pass; expected() names the winner.
    std::function<std::optional<fs::path>(SearchWorld&)> prepare;
    // A function instead of a stored path, because the root folder is only known once the case's
    // world has been built.
    std::function<fs::path(const SearchWorld&)> expected;
  };
  const std::vector<Case> cases = {
      {"preferred folder itself when its subfolder lacks a file",
       [](SearchWorld& w) {
         // The subfolder is tried first but has only the weights, so the search must fall back to
         // its complete parent.
         SearchWorld::placeModel(w.root() / "pref");
         SearchWorld::placeModel(w.root() / "pref" / model, true, false);
         return std::optional<fs::path>(w.root() / "pref");
       },
       [](const SearchWorld& w) { return w.root() / "pref"; }},
      {"subfolder beats the preferred folder",
       [](SearchWorld& w) {
         // Both folders are complete here, so nothing but the order decides.
         SearchWorld::placeModel(w.root() / "pref");
         SearchWorld::placeModel(w.root() / "pref" / model);
         return std::optional<fs::path>(w.root() / "pref");
       },
       [](const SearchWorld& w) { return w.root() / "pref" / model; }},
      {"a folder with one of the two files is passed over",
       [](SearchWorld& w) {
         // Between them, pref and pref/htdemucs hold both files, but no single folder does, so
         // neither may win. The folder from the variable is filled directly, without a model
         // subfolder, which also shows that this folder is a candidate itself.
         SearchWorld::placeModel(w.root() / "pref", false, true);
         SearchWorld::placeModel(w.root() / "pref" / model, true, false);
         SearchWorld::placeModel(w.root() / "env");
         w.env.set("DEMUCS_MLX_SORVEN_MODEL_DIR", (w.root() / "env").string());
         return std::optional<fs::path>(w.root() / "pref");
       },
       [](const SearchWorld& w) { return w.root() / "env"; }},
      {"relative model folder variable is taken from the current directory",
       [](SearchWorld& w) {
         // The copy in the home cache is a decoy: it would win if the relative value were ignored
         // or resolved against another folder.
         SearchWorld::placeModel(w.work() / "rel" / model);
         SearchWorld::placeModel(w.home() / ".cache/demucs-mlx-sorven-models" / model);
         w.env.set("DEMUCS_MLX_SORVEN_MODEL_DIR", "rel");
         return std::optional<fs::path>();
       },
       [](const SearchWorld& w) { return w.work() / "rel" / model; }},
      {"user data folder from XDG_DATA_HOME beats the home cache",
       [](SearchWorld& w) {
         // The variable names only the base folder; the search appends the models folder and the
         // model name to it.
         SearchWorld::placeModel(w.root() / "data/demucs-mlx-sorven-models" / model);
         SearchWorld::placeModel(w.home() / ".cache/demucs-mlx-sorven-models" / model);
         w.env.set("XDG_DATA_HOME", (w.root() / "data").string());
         return std::optional<fs::path>();
       },
       [](const SearchWorld& w) { return w.root() / "data/demucs-mlx-sorven-models" / model; }},
      {"user data folder defaults to ~/.local/share",
       [](SearchWorld& w) {
         // SearchWorld has unset XDG_DATA_HOME, so the location has to come from HOME.
         SearchWorld::placeModel(w.home() / ".local/share/demucs-mlx-sorven-models" / model);
         SearchWorld::placeModel(w.work() / model);
         return std::optional<fs::path>();
       },
       [](const SearchWorld& w) { return w.home() / ".local/share/demucs-mlx-sorven-models" / model; }},
      {"the data folder's parent is not a candidate",
       [](SearchWorld& w) {
         // The files lie directly in the data folder, without the model subfolder. Unlike the
         // preferred folder and the one from the variable, this place is not tried itself, so the
         // search moves on to the current directory.
         SearchWorld::placeModel(w.home() / ".local/share/demucs-mlx-sorven-models");
         SearchWorld::placeModel(w.work() / model);
         return std::optional<fs::path>();
       },
       [](const SearchWorld& w) { return w.work() / model; }},
      {"home cache beats the current directory",
       [](SearchWorld& w) {
         SearchWorld::placeModel(w.home() / ".cache/demucs-mlx-sorven-models" / model);
         SearchWorld::placeModel(w.work() / ".scratch/models" / model);
         return std::optional<fs::path>();
       },
       [](const SearchWorld& w) { return w.home() / ".cache/demucs-mlx-sorven-models" / model; }},
      {".scratch/models beats Models",
       [](SearchWorld& w) {
         SearchWorld::placeModel(w.work() / ".scratch/models" / model);
         SearchWorld::placeModel(w.work() / "Models" / model);
         return std::optional<fs::path>();
       },
       [](const SearchWorld& w) { return w.work() / ".scratch/models" / model; }},
      {"Models beats the plain subfolder",
       [](SearchWorld& w) {
         SearchWorld::placeModel(w.work() / "Models" / model);
         SearchWorld::placeModel(w.work() / model);
         return std::optional<fs::path>();
       },
       [](const SearchWorld& w) { return w.work() / "Models" / model; }},
      {"the current directory's subfolder comes last, after an empty preferred folder",
       [](SearchWorld& w) {
         // A preferred folder that exists but holds nothing must not end the search; the remaining
         // candidates are still tried, down to the last.
         fs::create_directories(w.root() / "pref");
         SearchWorld::placeModel(w.work() / model);
         return std::optional<fs::path>(w.root() / "pref");
       },
       [](const SearchWorld& w) { return w.work() / model; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps files and variables of one case from deciding the next.
    // prepare has to run before the search because it creates what the search looks for.
    SearchWorld world;
    const auto preferred = c.prepare(world);
    EXPECT_EQ(ModelLoader::resolveModelDirectory(model, preferred), c.expected(world));
  }
}

// Checks the candidate list on its own and then inside the error text, both against the same
// expected paths, so the message cannot drift from the folders really searched.
TEST(ModelFolderSearch, FailureListsEveryCandidateThenTheDownloadFailure) {
  struct Case {
    std::string name;
    bool withPreferred;
    // No value leaves the variable unset, while an empty string sets it to nothing. The second
    // case uses the latter to show that an empty value adds no candidate, not even the current
    // directory.
    std::optional<std::string> modelDir;
    bool withDataHome;
    std::function<std::vector<fs::path>(const SearchWorld&)> expected;
  };
  const std::vector<Case> cases = {
      {"all nine", true, "rel", true,
       [](const SearchWorld& w) {
         // The preferred folder and the one from the variable give two entries each, subfolder
         // first. The other five places give only their subfolder, which makes 2 + 2 + 5 = 9.
         return std::vector<fs::path>{w.root() / "pref" / model,
                                      w.root() / "pref",
                                      w.work() / "rel" / model,
                                      w.work() / "rel",
                                      w.root() / "data/demucs-mlx-sorven-models" / model,
                                      w.home() / ".cache/demucs-mlx-sorven-models" / model,
                                      w.work() / ".scratch/models" / model,
                                      w.work() / "Models" / model,
                                      w.work() / model};
       }},
      {"empty model folder variable adds nothing", false, "", false,
       [](const SearchWorld& w) {
         // Without a preferred folder and with an empty variable, only the five fixed places
         // remain, and the data folder falls back to the one under HOME.
         return std::vector<fs::path>{w.home() / ".local/share/demucs-mlx-sorven-models" / model,
                                      w.home() / ".cache/demucs-mlx-sorven-models" / model,
                                      w.work() / ".scratch/models" / model,
                                      w.work() / "Models" / model,
                                      w.work() / model};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchWorld world;
    // The world already points at a closed port, but the test needs to know the number to build
    // the expected message.
    const int port = LocalHttpServer::unusedPort();
    world.pointHubAt("http://127.0.0.1:" + std::to_string(port));
    if (c.modelDir) world.env.set("DEMUCS_MLX_SORVEN_MODEL_DIR", *c.modelDir);
    if (c.withDataHome) world.env.set("XDG_DATA_HOME", (world.root() / "data").string());
    // Folders with one file each, so that every candidate exists but none qualifies.
    SearchWorld::placeModel(world.work() / model, true, false);
    SearchWorld::placeModel(world.root() / "pref", false, true);
    const auto preferred = c.withPreferred ? std::optional<fs::path>(world.root() / "pref") : std::nullopt;

    const auto candidates = c.expected(world);
    EXPECT_EQ(ModelLoader::candidateDirectories(model, preferred), candidates);
    // The repository in this text is the one used when DEMUCS_MLX_SORVEN_MODEL_REPO is unset. The
    // address ends in the weights file, so that is the file whose download is expected to fail
    // first. The text stops before the transport's reason, whose wording is not fixed here.
    const std::string expectedStart =
        "Could not find model directory for htdemucs. Searched local paths: [" + joined(candidates) +
        "]. Also failed downloading from Hugging Face repo 'vora-audio/demucs-mlx-sorven-models': Cannot reach "
        "http://127.0.0.1:" + std::to_string(port) +
        "/vora-audio/demucs-mlx-sorven-models/resolve/main/htdemucs.safetensors: ";
    try {
      ModelLoader::resolveModelDirectory(model, preferred);
      ADD_FAILURE() << "resolved without any model";
    } catch (const DemucsError& e) {
      // A network failure is reported under the same case as a model that cannot be found; the
      // cause shows only in the text.
      EXPECT_EQ(e.errorCase(), DemucsError::Case::unsupportedModelBackend);
      EXPECT_TRUE(e.text().starts_with(expectedStart)) << e.text() << "\n" << expectedStart;
      EXPECT_GT(e.text().size(), expectedStart.size());  // the transport's own reason follows
      EXPECT_EQ(e.description(), "Unsupported model backend: " + e.text());
    }
  }
}

// Runs the search with no local folder that qualifies, so the result depends on the fake
// repository and on what the hub cache already holds. Cases with a folder expect success, and the
// others compare the part of the error text that follows the candidate list.
TEST(ModelFolderSearch, DownloadsFromTheHubWhenNoLocalFolderQualifies) {
  const std::string commit = "89abcdef0123456789abcdef0123456789abcdef";
  const std::string repoId = "acme/tiny-models";
  struct Case {
    std::string name;
    // Goes into DEMUCS_MLX_SORVEN_MODEL_REPO as written, so a case can also check how a web
    // address or stray slashes are handled.
    std::string repoVariable;
    std::function<void(FakeHubRepo&, SearchWorld&)> prepare;
    // Either the folder returned (relative to the snapshot folder) or the end of the failure text.
    std::optional<std::string> folderInSnapshot;
    std::string failureEnd;
  };
  // A complete repository, shared by the cases whose point is something other than its content.
  const auto full = [](FakeHubRepo& repo, SearchWorld&) {
    repo.addFile(model + ".safetensors", "weights", /*large=*/true);
    repo.addFile(model + "_config.json", "{}");
    repo.addFile("README.md", "readme");
  };
  const std::vector<Case> cases = {
      {"full snapshot", repoId, full, "", ""},
      {"repository given as a hub web address", " https://huggingface.co/acme/tiny-models/tree/main/ ", full, "", ""},
      {"missing README", repoId,
       [](FakeHubRepo& repo, SearchWorld&) {
         // The README is optional: its absence must not turn a usable download into a failure.
         repo.addFile(model + ".safetensors", "weights", true);
         repo.addFile(model + "_config.json", "{}");
       },
       "", ""},
      {"files only in a subfolder named after the model", repoId,
       [&](FakeHubRepo& repo, SearchWorld& world) {
         // The root of the repository has neither required file, so the only folder that can
         // qualify is the htdemucs subfolder of the snapshot.
         repo.addFile(model + "/" + model + ".safetensors", "weights", true);
         repo.addFile(model + "/" + model + "_config.json", "{}");
         // The hub's own tools fetched the whole repository into the shared cache before.
         const fs::path repoFolder = world.hubCache() / "models--acme--tiny-models";
         for (const auto& [file, content] : {std::pair<std::string, std::string>{model + ".safetensors", "weights"},
                                             {model + "_config.json", "{}"}}) {
           // In the hub's cache layout a blob is stored under its etag, and the snapshot holds
           // links to the blobs under readable names.
           const std::string etag = FakeHubRepo::etagOf(content, false);
           writeFile(repoFolder / "blobs" / etag, content);
           fs::create_directories(repoFolder / "snapshots" / commit / model);
           // The link target is relative to the link's own folder. snapshots, the commit and
           // htdemucs are three levels below the repository folder, hence three steps up before
           // blobs.
           fs::create_symlink(fs::path("../../../blobs") / etag, repoFolder / "snapshots" / commit / model / file);
         }
         // Ties the branch main to the commit, so that the snapshot can be found from the branch
         // name.
         writeFile(repoFolder / "refs/main", commit);
       },
       model, ""},
      {"missing required file", repoId,
       [](FakeHubRepo& repo, SearchWorld&) {
         // Only the configuration is missing, yet the message names both required files. The inner
         // error is embedded with its description, which is why its "Unsupported model backend"
         // prefix appears in the middle of the text.
         repo.addFile(model + ".safetensors", "weights", true);
         repo.addFile("README.md", "readme");
       },
       std::nullopt,
       "Also failed downloading from Hugging Face repo 'acme/tiny-models': Unsupported model backend: "
       "Downloaded repo 'acme/tiny-models' but missing required files 'htdemucs.safetensors' and "
       "'htdemucs_config.json'."},
      {"HTTP 500", repoId,
       [&](FakeHubRepo& repo, SearchWorld& world) {
         full(repo, world);
         repo.failEveryRequestWith(500);
       },
       std::nullopt, "Also failed downloading from Hugging Face repo 'acme/tiny-models': HTTP 500 from http://"},
      {"unsafe repository identifier", "/acme/../../etc/",
       full, std::nullopt,
       "Also failed downloading from Hugging Face repo 'acme/../../etc': Invalid repository identifier "
       "'acme/../../etc': expected owner/name made of letters, digits, '.', '_' and '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchWorld world;
    FakeHubRepo repo(repoId, commit);
    // The repository hands its handler to the server, and only then is there an address to give
    // back as the storage base. The files are added later by prepare, while the server is already
    // up.
    LocalHttpServer server(repo.handler());
    repo.setStorageBase(server.baseUrl());
    world.pointHubAt(server.baseUrl());
    world.env.set("DEMUCS_MLX_SORVEN_MODEL_REPO", c.repoVariable);
    c.prepare(repo, world);
    const fs::path snapshot = world.hubCache() / "models--acme--tiny-models/snapshots" / commit;

    if (c.folderInSnapshot) {
      const fs::path folder = ModelLoader::resolveModelDirectory(model, std::nullopt);
      // An empty value stands for the snapshot folder itself. It is treated apart because joining
      // an empty path adds a trailing separator, and the result would no longer compare equal.
      EXPECT_EQ(folder, c.folderInSnapshot->empty() ? snapshot : snapshot / *c.folderInSnapshot);
      EXPECT_EQ(readFile(folder / (model + ".safetensors")), "weights");
      EXPECT_EQ(readFile(folder / (model + "_config.json")), "{}");
      continue;
    }
    try {
      ModelLoader::resolveModelDirectory(model, std::nullopt);
      ADD_FAILURE() << "resolved";
    } catch (const DemucsError& e) {
      const auto at = e.text().find("]. Also failed");
      ASSERT_NE(at, std::string::npos) << e.text();
      // Skips the three characters "]. " so that the tail starts at "Also failed".
      const std::string tail = e.text().substr(at + 3);
      // An expected text ending in a quote and a full stop is a whole message and must match
      // exactly. The others are only the beginning of one, so a new case must choose its ending
      // with this in mind.
      if (c.failureEnd.ends_with("'.")) {
        EXPECT_EQ(tail, c.failureEnd);
      } else {
        EXPECT_TRUE(tail.starts_with(c.failureEnd)) << tail;
      }
    }
    // The name must be rejected before anything happens: no request reaches the server, and the
    // cache folder is not even created.
    if (c.name == "unsafe repository identifier") {
      EXPECT_TRUE(server.requests().empty());
      EXPECT_FALSE(fs::exists(world.hubCache()));
    }
  }
}

// The first search fills the cache over HTTP; the second runs with HF_HUB_OFFLINE set and must
// return the same folder from disk.
TEST(ModelFolderSearch, OfflineModeServesAWarmCacheWithoutTouchingTheServer) {
  const std::string commit = "fedcba9876543210fedcba9876543210fedcba98";
  SearchWorld world;
  FakeHubRepo repo("acme/tiny-models", commit);
  LocalHttpServer server(repo.handler());
  repo.setStorageBase(server.baseUrl());
  repo.addFile(model + ".safetensors", "weights", true);
  repo.addFile(model + "_config.json", "{}");
  world.pointHubAt(server.baseUrl());
  world.env.set("DEMUCS_MLX_SORVEN_MODEL_REPO", "acme/tiny-models");

  const fs::path warm = ModelLoader::resolveModelDirectory(model, std::nullopt);
  // The warm-up makes requests of its own, so the later check compares with this count and not
  // with zero.
  const std::size_t requestsWhenWarm = server.requests().size();
  // The server keeps running and stays the endpoint, so a stray request would show up in the
  // count.
  world.env.set("HF_HUB_OFFLINE", "1");
  EXPECT_EQ(ModelLoader::resolveModelDirectory(model, std::nullopt), warm);
  EXPECT_EQ(server.requests().size(), requestsWhenWarm);
}

// White space and slashes are trimmed from both ends, then a hub web address is reduced to owner
// and name. Text that is not such an address, or has no two path parts, comes back trimmed but
// otherwise unchanged.
TEST(ModelFolderSearch, NormalizeHubRepoIdReducesAddressesAndTrimsText) {
  // A leading "models" part is dropped only if two parts follow it: models/acme/tiny gives
  // acme/tiny, but models/acme stays as it is. The host is matched without regard to case, while
  // the scheme must be in lower case. Escapes are decoded, so tiny%2Dx becomes tiny-x, and an
  // address with a raw space is not reduced.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"acme/tiny", "acme/tiny"},
      {"  /acme/tiny/  ", "acme/tiny"},
      {"\n\t//acme/tiny//\r\n", "acme/tiny"},
      {"\u00A0acme/tiny\u3000", "acme/tiny"},
      // A cut sequence is not white space and must not swallow the letter after it.
      {"\xE2\x80" "acme/tiny", "\xE2\x80" "acme/tiny"},
      {"https://huggingface.co/models/acme/tiny", "acme/tiny"},
      {"https://huggingface.co/acme/tiny/tree/main", "acme/tiny"},
      {"https://huggingface.co/acme/tiny/resolve/main/htdemucs.safetensors", "acme/tiny"},
      {"http://huggingface.co/acme/tiny", "acme/tiny"},
      {"https://HuggingFace.CO/acme/tiny", "acme/tiny"},
      {"https://www.huggingface.co/acme/tiny?x=1#top", "acme/tiny"},
      {"https://huggingface.co//acme//tiny/", "acme/tiny"},
      {"https://huggingface.co/acme/tiny%2Dx", "acme/tiny-x"},
      {"https://huggingface.co/models/acme", "models/acme"},
      {"https://huggingface.co/acme", "https://huggingface.co/acme"},
      {"https://huggingface.co/acme/", "https://huggingface.co/acme"},
      {"https://huggingface.co/", "https://huggingface.co"},
      {"https://example.com/acme/tiny/", "https://example.com/acme/tiny"},
      {"/https://example.com/acme/tiny/", "https://example.com/acme/tiny"},
      {"HTTPS://huggingface.co/acme/tiny", "HTTPS://huggingface.co/acme/tiny"},
      {"https://huggingface.co/acme/ti ny", "https://huggingface.co/acme/ti ny"},
      {"", ""},
      {" / ", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ModelLoader::normalizeHubRepoID(input), expected);
  }
}

TEST(ModelFolderSearch, RunBlockingReturnsTheResultOrRethrowsTheErrorUnchanged) {
  EXPECT_EQ(ModelLoader::runBlocking([] { return fs::path("/some/folder"); }), fs::path("/some/folder"));

  // Not derived from std::exception, so it gets through only if the helper passes on errors of any
  // type without wrapping them.
  struct OwnError {
    int code;
  };
  try {
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    ModelLoader::runBlocking([]() -> fs::path { throw OwnError{42}; });
    ADD_FAILURE() << "no error";
  } catch (const OwnError& e) {
    EXPECT_EQ(e.code, 42);
  }
  try {
    ModelLoader::runBlocking([]() -> fs::path { throw DemucsError::audioIO("x"); });
    ADD_FAILURE() << "no error";
  } catch (const DemucsError& e) {
    EXPECT_EQ(e.errorCase(), DemucsError::Case::audioIO);
  }
}

}  // namespace
