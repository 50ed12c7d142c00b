// Hathel for one batch: started, heard, held and released.
#include "coordinator/source_reader_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>

#include "coordinator/batch_options.h"
#include "coordinator/printed_text.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/lines.h"
#include "platform/xpc_record.h"
#include "platform/paths.h"

namespace morve::coordinator {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void failed(const std::string& why) { throw Refusal("SOURCE_READER_FAILED: " + why); }

[[noreturn]] void inspectionFailed(const std::string& why) {
  throw Refusal("SOURCE_READER_INSPECTION_FAILED: " + why);
}

// Why the reader's inspection guest did not pass, as a person reads it: its
// whole line "EXT_SOURCE_EVENT RESULT=FAIL REASON=<code>" from the transcript
// the reader returned, with the code's meaning.
std::string inspectionCause(const Json& answer) {
  static const std::map<std::string, std::string, std::less<>> kMeanings{
      {"NOT_EXT", "the file system check failed: the stick holds no ext2 or ext3 file system"},
      {"MOUNT_FAILED", "the file system check failed: its ext2/ext3 file system could not be mounted read-only"},
      {"TREE_UNREADABLE", "the file system check failed: a folder or file on it could not be read"},
      {"NO_DISK", "the inspection guest saw no disk"},
      {"NO_DCP", "no DCP folder at the top of the stick"},
      {"SELECTION_MISSING", "a chosen DCP folder is not on the stick"},
      {"CACHE_LIMIT", "its DCPs' documents are larger than the inspection may keep"},
      {"TIME_BUDGET", "the inspection took longer than it may"},
  };
  const std::string diagnostic = answer.value("diagnostic", std::string());
  // A transcript that is not strict Base64 counts as none, and the answer's diagnostic stands
  // without a reason code.
  const std::optional<Bytes> transcript = base64DecodeStrict(answer.value("transcript", std::string()));
  std::string reason;
  if (transcript) {
    constexpr std::string_view kPrefix = "EXT_SOURCE_EVENT RESULT=FAIL REASON=";
    const std::string text = toText(ByteView(*transcript));
    for (std::string_view line : splitLines(text)) {
      // The carriage return must go first, or "NO_DCP\r" would miss its entry in the table. When
      // several lines match, the last one gives the reason.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with(kPrefix)) reason = std::string(line.substr(kPrefix.size()));
    }
  }
  if (reason.empty()) return diagnostic + " (the stick's read-only inspection did not pass)";
  // A code without an entry is still shown, with the general sentence beside it. It comes out of
  // the guest, hence printable() before it reaches a person.
  const auto meaning = kMeanings.find(reason);
  return diagnostic + " (" + printable(reason) + ": " +
         (meaning == kMeanings.end() ? std::string("the stick's read-only inspection did not pass") : meaning->second) +
         ")";
}

// A listing the guest left in the cache: a regular file of at most `limit`
// bytes, never through a link; empty when the guest wrote none.
std::string cacheFile(const fs::path& path, std::uint64_t limit) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. The type and size are then taken from the open descriptor, so they describe
  // the very file that is read.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return {};
    inspectionFailed(path.filename().string() + " (open: " + errnoDescription(errno) + ")");
  }
  struct stat status {};
  // The size is held against the limit before the string is allocated, since the guest decides how
  // large the file is.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > limit) {
    inspectionFailed(path.filename().string() + " is no listing within the cache's limit");
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  if (::pread(file.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    inspectionFailed(path.filename().string() + " (read: " + errnoDescription(errno) + ")");
  }
  return text;
}

}  // namespace

SourceReaderConfiguration ExternalSource::configuration(const std::string& borrowSocket) const {
  SourceReaderConfiguration configuration{.borrowSocket = borrowSocket,
                                          .stableIdentity = stableIdentity,
                                          .generation = generation};
  // Only this exact scope selects the disk; with any other text the reader is given `image`.
  if (scope == "PHYSICAL_READ_ONLY") {
    configuration.source = SourceReaderConfiguration::PhysicalDisk{.wholeDisk = wholeDisk,
                                                                   .serialDigest = serialDigest,
                                                                   .capacity = capacity,
                                                                   .allowHumanInteraction = allowHumanInteraction};
  } else {
    configuration.source = SourceReaderConfiguration::OwnedImage{image};
  }
  // An empty path leaves the optional field unset, so the configuration does not carry an empty
  // name.
  if (!kernel.empty()) configuration.kernel = kernel;
  if (!initrd.empty()) configuration.initrd = initrd;
  return configuration;
}

SourceReaderRun::SourceReaderRun(const std::string& hathel, const ExternalSource& source,
                                 const std::vector<std::string>& environment) {
  // The reader accepts exactly one private folder of ours for its socket.
  std::string folder = temporaryFolder() + "/morve-source-borrow-XXXXXX";
  // mkdtemp replaces the X's in `folder` itself and makes the folder with mode 0700, so `folder`
  // holds the real name only after this call.
  if (::mkdtemp(folder.data()) == nullptr) failed("borrow folder: " + errnoDescription(errno));
  socketFolder_ = folder;
  try {
    const fs::path configurationFile = socketFolder_ / "reader.json";
    {
      // O_EXCL insists on a new file. The inner block closes it before the reader is started with
      // its path.
      const UniqueFd file(::open(configurationFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      const std::string text = source.configuration((socketFolder_ / "borrow").string()).encode();
      if (!file || ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        failed("configuration: " + errnoDescription(errno));
      }
    }
    int in[2], out[2];
    // Close-on-exec keeps our ends of the pipes out of the reader. If it inherited the write end
    // of its own input, closing input_ would never give it an end of file, and release() and the
    // failure paths count on that.
    if (::pipe2(in, O_CLOEXEC) != 0) failed("pipe: " + errnoDescription(errno));
    UniqueFd childInput(in[0]);
    input_ = UniqueFd(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) failed("pipe: " + errnoDescription(errno));
    output_ = UniqueFd(out[0]);
    // childInput and childOutput close when the try block ends. From then on our side holds no
    // write end of the reader's output, so readLine() sees the end of file when the reader ends
    // instead of waiting forever.
    UniqueFd childOutput(out[1]);
    reader_.emplace(ChildProcess::spawn(
        hathel, {.arguments = {hathel, configurationFile.string()},
                 .environment = environment,
                 .descriptors = {{0, childInput.get()}, {1, childOutput.get()}},
                 .killWhenParentDies = true,
                 .ownProcessGroup = true}));
  } catch (const ProcessError& error) {
    removeSocketFolder();
    failed(std::string("start: ") + error.what());
  } catch (...) {
    // A Refusal from failed() passes on with its own words. The folder has to go here because the
    // destructor does not run for an object whose constructor throws.
    removeSocketFolder();
    throw;
  }
  // There is no time limit on this read; it ends with a line or with the end of the reader's
  // output.
  const std::optional<Json> first = readLine();
  const std::string state = first ? first->value("state", "") : "";
  if (state != "SOURCE_CAPTURED_READONLY") {
    const std::string diagnostic = first ? first->value("diagnostic", first->dump()) : "no answer";
    // The input is closed before the wait; in the other order the reader could be waiting for a
    // request while we wait for it.
    input_.reset();  // a reader that said something else ends with its input
    reader_->wait();
    released_ = true;
    removeSocketFolder();
    // A JSON object with another state is the reader's refusal, told with its diagnostic or,
    // without one, the whole line. No line, or one that is not a JSON object, counts as a failure
    // with "no answer".
    throw Refusal((first ? "SOURCE_READER_REFUSED: " : "SOURCE_READER_FAILED: ") + diagnostic);
  }
  // A number that cannot be had becomes 0. For the pid that cannot match a started child, so the
  // check below turns it down.
  const auto number = [&](const char* key) { return jsonUnsigned(*first, key).value_or(0); };
  access_ = Json{{"borrowSocket", first->value("borrowSocket", "")},
                 {"capacity", number("capacity")},
                 {"rdev", number("rdev")},
                 {"readerPID", number("pid")},
                 {"scope", source.scope},
                 {"sourceGeneration", source.generation},
                 {"sourceIdentity", source.stableIdentity}};
  if (source.scope == "OWNED_FILE") access_["ownedPath"] = source.image;
  // The reader must be the process we started, lending on our socket.
  if (number("pid") != static_cast<std::uint64_t>(reader_->pid()) ||
      access_["borrowSocket"] != (socketFolder_ / "borrow").string()) {
    // Called by hand, since throwing from here skips the destructor. It ends the reader and
    // removes the folder before the failure is told.
    release();
    failed("the reader's start-up line names another process or socket");
  }
}

SourceReaderRun::~SourceReaderRun() {
  // After release() or a failed inspection the flag is set and nothing is left to do here.
  if (!released_) release();
}

std::optional<Json> SourceReaderRun::readLine() {
  for (;;) {
    // Lines already buffered are served before the pipe is read, as one read may bring more than
    // one line. A line that is no JSON object is used up and gives nothing.
    if (const std::optional<std::string> line = pending_.next()) {
      const std::optional<Json> parsed = parseJsonStrict(*line);
      if (parsed && parsed->is_object()) return parsed;
      return std::nullopt;
    }
    // Stops a reader that never ends its line from growing the buffer without bound.
    if (pending_.overfull()) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<Json> SourceReaderRun::ask(const Json& request) {
  const std::string line = request.dump() + "\n";
  // Requests and replies are paired only by their order: one line out, one line back. Nothing may
  // be written to input_ without reading its answer, or the next caller gets the wrong reply.
  if (released_ || ::write(input_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return std::nullopt;
  }
  return readLine();
}

Json SourceReaderRun::status() {
  if (released_) return Json{{"state", "SOURCE_UNAVAILABLE"}, {"diagnostic", "the reader is gone"}};
  // No answer does not mark the reader as released, so release() or the destructor still ends it.
  return ask(Json{{"action", "status"}})
      .value_or(Json{{"state", "SOURCE_UNAVAILABLE"}, {"diagnostic", "no answer"}});
}

SourceInspection SourceReaderRun::inspect(const std::vector<std::string>& selected, std::uint64_t cacheLimitBytes) {
  if (released_) inspectionFailed("the reader is gone");
  // Each inspection needs an empty cache of its own, in our private folder.
  SourceInspection inspection{.cache = socketFolder_ / ("cache-" + std::to_string(++inspections_)), .roots = {},
                              .tree = {}};
  // mkdir fails on a name that exists, which is what guarantees the empty cache. The first
  // inspection uses "cache-1", the second "cache-2".
  if (::mkdir(inspection.cache.c_str(), 0700) != 0) inspectionFailed("cache: " + errnoDescription(errno));
  Json preparation{{"cache", inspection.cache.string()}, {"cacheLimitBytes", cacheLimitBytes}};
  // The key is left out, not sent as an empty list, when every DCP folder is wanted.
  if (!selected.empty()) preparation["selectedNames"] = selected;
  const std::optional<Json> answer = ask(Json{{"action", "inspect"}, {"preparation", preparation}});
  if (!answer || answer->value("state", "") != "INSPECTED_READONLY") {
    // A reader ends its session after a failed action.
    released_ = true;
    // Input first, then the wait, then the folder: the reader may use its socket and cache until
    // it has ended. With released_ already set, the destructor will not ask it for a release
    // again.
    input_.reset();
    reader_->wait();
    removeSocketFolder();
    if (!answer) inspectionFailed("no answer");
    // This diagnostic alone is explained from the transcript; another is passed on as it stands,
    // or the whole answer if it has none.
    if (answer->value("diagnostic", std::string()) == "READ_SOURCE_INSPECTION_FAILED") {
      inspectionFailed(inspectionCause(*answer));
    }
    inspectionFailed(answer->value("diagnostic", answer->dump()));
  }
  // The limit applies to each listing by itself. If one is refused here the exception leaves the
  // reader running, and release() or the destructor ends it later.
  inspection.roots = cacheFile(inspection.cache / "source-roots", cacheLimitBytes);
  inspection.tree = cacheFile(inspection.cache / "source-tree", cacheLimitBytes);
  // The cache lies in the socket folder, so its path and the documents below it are good only
  // until the reader is released; the two listings are held in memory.
  return inspection;
}

bool SourceReaderRun::release() {
  // A second call returns false even when the first succeeded, so the result of the first is the
  // one to keep.
  if (released_) return false;
  released_ = true;
  static constexpr std::string_view request = "{\"action\":\"release\"}\n";
  // Written directly and not through ask(), which refuses once released_ is set.
  const bool asked = ::write(input_.get(), request.data(), request.size()) == static_cast<ssize_t>(request.size());
  const std::optional<Json> answer = asked ? readLine() : std::nullopt;
  // The end of its input releases the source too, should the request not
  // have reached it.
  input_.reset();
  const ExitStatus status = reader_->wait();
  removeSocketFolder();
  // All three must hold: an answer, the closed state in it, and exit status 0.
  return answer && answer->value("state", "") == "SOURCE_CLOSED" && status.succeeded();
}

void SourceReaderRun::removeSocketFolder() {
  // Errors are dropped because this runs in the destructor and just before other failures are
  // thrown, where a second exception would end the process or hide the first.
  std::error_code ignored;
  fs::remove_all(socketFolder_, ignored);
}

V2SourceShareContract::Lent lentOf(const Json& copyAccess) {
  // A missing field becomes an empty string here and is not refused.
  return {.identity = copyAccess.value("sourceIdentity", ""), .generation = copyAccess.value("sourceGeneration", "")};
}

}  // namespace morve::coordinator
