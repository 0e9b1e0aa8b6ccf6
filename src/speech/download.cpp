/*
 * Downloads a model into a partial file beside its target, resumes from the bytes already there,
 * and renames it into place once size and SHA-256 match. A job has to pass register_download
 * before download_model runs it. download_model calls fetch, which sends one request whose head,
 * body and waiting callbacks share a Transfer; an empty result means go on, a filled one is the
 * error event to send. The registry in state.downloads is shared with the cancel command and is
 * touched under its mutex.
 */
#include "speech/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "shell/http/http_client.h"

namespace vellicor::speech {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Read size for hashing, 4 MiB: a larger file is hashed piece by piece and never held in memory
// whole.
constexpr std::size_t kVerifyRead = 4194304;
// Spacing of the progress events sent from on_body. The ones after the head and at the end of
// fetch go out regardless.
constexpr auto kProgressEvery = std::chrono::milliseconds(150);

std::string sys_text(int err) { return std::generic_category().message(err); }

nlohmann::ordered_json progress(uint64_t done, uint64_t total) {
    nlohmann::ordered_json o;
    o["done"] = done;
    o["phase"] = "download";
    o["total"] = total;
    return o;
}

// The message is not prose for every kind: NoSpace carries the number of bytes needed, BadChecksum
// the digest found, and Cancelled an empty string.
nlohmann::ordered_json error_event(ErrorKind kind, const std::string &message) {
    nlohmann::ordered_json o;
    serialize_error_kind(o, kind);
    o["message"] = message;
    o["phase"] = "error";
    return o;
}

// Accepts digits only, over the whole text. "12a", "+5", an empty string and a value beyond 64
// bits all give none, so a caller never sees a partly read number.
std::optional<uint64_t> decimal(std::string_view s) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// Both ends are inclusive: 400-999 of 1000 stands for 600 bytes.
struct ContentRange {
    uint64_t first = 0, last = 0, size = 0;
};

// "bytes A-B/T"; none for anything else, an unknown total ("*") included.
std::optional<ContentRange> parse_content_range(std::string_view v) {
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    v.remove_prefix(6);
    // With "100-199/200" left after the prefix, dash is 3 and slash is 7, so the parts are "100",
    // "199" (three characters from index 4) and "200".
    const auto dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = decimal(v.substr(0, dash)), last = decimal(v.substr(dash + 1, slash - dash - 1)),
               size = decimal(v.substr(slash + 1));
    if (!first || !last || !size || *first > *last) return std::nullopt;
    return ContentRange{*first, *last, *size};
}

// For the messages only: a hostile length must not wrap into a small one.
uint64_t capped_sum(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::string announced_too_large(uint64_t announced, uint64_t total) {
    return "Die Datei ist zu groß: Der Server kündigt " + std::to_string(announced) + " Bytes an, das Modell hat " +
           std::to_string(total) + ".";
}

// State of one request, shared by the callbacks. It points to the caller's job and emit and so
// must not outlive fetch, which also closes fd.
struct Transfer {
    const DownloadJob *job = nullptr;
    const EmitEvent *emit = nullptr;
    std::string event;
    fs::path part;
    // Bytes of the model in the partial file, and the offset of the next one. It must never exceed
    // total, or total - have would wrap around.
    uint64_t have = 0;
    uint64_t total = 0;
    uint64_t response_start = 0;  // the partial file's size before this response's body
    int fd = -1;
    std::string content_range;
    std::optional<uint64_t> content_length;
    long status = 0;
    bool head_done = false;
    bool skip_body = false;  // 416 over a complete file
    bool overrun = false;    // the body went past the model's size
    std::optional<nlohmann::ordered_json> failure;
    Clock::time_point last_progress;

    void fail(ErrorKind kind, const std::string &message) {
        // The first failure wins, so a later and vaguer one, such as a stall, cannot hide the
        // cause.
        if (!failure) failure = error_event(kind, message);
    }

    // What the head announces must be exactly the rest of the model; refused before a byte is written.
    bool announced_fits() {
        if (status == 206) {
            const auto range = parse_content_range(content_range);
            // With 400 of 1000 bytes present, only "bytes 400-999/1000" passes. A size of 1200 or
            // a last byte of 1000 points to a larger file and gives TooLarge; other mismatches
            // fall to the next test and give DownloadFailed.
            if (range && (range->size > total || range->last >= total)) {
                fail(ErrorKind::TooLarge,
                     announced_too_large(std::max(range->size, capped_sum(range->last, 1)), total));
                return false;
            }
            if (!range || range->first != have || range->last != total - 1 || range->size != total) {
                fail(ErrorKind::DownloadFailed, "Der Server schickte einen anderen Bereich (" + content_range + ").");
                return false;
            }
        }
        // After a 200, have is 0 and the rest is the whole model. With 400 of 1000 present, a
        // length of 700 is refused as 1100 bytes. A response without a length passes here and is
        // held to the size by on_body and the final size check.
        const uint64_t rest = total - have;
        if (content_length && *content_length > rest) {
            fail(ErrorKind::TooLarge, announced_too_large(capped_sum(have, *content_length), total));
            return false;
        }
        if (content_length && *content_length < rest) {
            fail(ErrorKind::DownloadFailed, "Der Server kündigt " + std::to_string(have + *content_length) +
                                                " Bytes an, das Modell hat " + std::to_string(total) + ".");
            return false;
        }
        return true;
    }

    // At the end of the final response's head (redirects are followed by the client): decide what to do
    // with the body.
    bool on_head(const http::Head &head) {
        status = head.status;
        // Where a header comes twice, the later one counts; a malformed length is the client's to refuse.
        const std::string *range = http::last_header(head.headers, "content-range");
        content_range = range ? *range : std::string();
        const std::string *length = http::last_header(head.headers, "content-length");
        content_length = length ? decimal(*length) : std::nullopt;
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        if (status == 200) {
            // A 200 brings the file from its first byte, even if a range was asked for. have is
            // reset before announced_fits measures the rest, while O_TRUNC acts only at open, so a
            // refused response leaves the old partial file intact.
            have = 0;
            flags |= O_TRUNC;
        } else if (status == 206) {
            flags |= have > 0 ? O_APPEND : O_TRUNC;
        } else if (status == 416 && have == total) {
            // Asking for bytes from the very end of a complete partial file can be answered with
            // 416. Returning false ends the request, and skip_body tells fetch that this is no
            // failure, so the checks follow.
            skip_body = true;
            return false;
        } else {
            fail(ErrorKind::DownloadFailed, "HTTP " + std::to_string(status));
            return false;
        }
        if (!announced_fits()) return false;
        head_done = true;
        // Remembered for drop_overrun, since have moves on with each piece.
        response_start = have;
        fd = ::open(part.c_str(), flags, 0666);
        if (fd < 0) {
            fail(ErrorKind::BadDir, "Datei nicht schreibbar: " + sys_text(errno));
            return false;
        }
        (*emit)(event, progress(have, total));
        last_progress = Clock::now();
        // keep_waiting ignores the flag until the head is done, so a cancellation made before then
        // takes effect here.
        if (job->cancel->load()) {
            fail(ErrorKind::Cancelled, "");
            return false;
        }
        return true;
    }

    bool on_body(const char *data, std::size_t size) {
        if (!head_done || fd < 0) return false;
        // Not a byte past the model: a longer body is not the model, and must not fill the disk.
        if (size > total - have) {
            // The whole piece is dropped, not just its excess: with 400 of 1000 bytes present, a
            // piece of 601 writes nothing.
            overrun = true;
            fail(ErrorKind::TooLarge, "Die Datei ist zu groß: Der Server schickt mehr als die " +
                                          std::to_string(total) + " Bytes des Modells.");
            return false;
        }
        std::size_t off = 0;
        while (off < size) {
            // write may take fewer bytes than offered, so the loop goes on from off; an
            // interrupted call is simply repeated.
            const ssize_t w = ::write(fd, data + off, size - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                fail(ErrorKind::BadDir, "Schreiben fehlgeschlagen: " + sys_text(errno));
                return false;
            }
            off += std::size_t(w);
        }
        // Advanced only once the whole piece is written. After a failed write the count may lag
        // behind the file, but the next attempt takes the size from the file itself.
        have += size;
        const auto now = Clock::now();
        if (now - last_progress > kProgressEvery) {
            (*emit)(event, progress(have, total));
            last_progress = now;
        }
        if (job->cancel->load()) {
            fail(ErrorKind::Cancelled, "");
            return false;
        }
        return true;
    }

    // A response that ran past the model brought bytes no resume may build on: what it wrote goes, and
    // the partial file is as it was before it (or gone, when it started from nothing).
    void drop_overrun() {
        if (!overrun || fd < 0) return;
        // A response that began at 400 bytes is cut back to 400. If it began at zero, or the cut
        // fails, the file is removed instead.
        if (response_start > 0 && ::ftruncate(fd, off_t(response_start)) == 0) return;
        ::unlink(part.c_str());
    }

    bool keep_waiting() {
        // Before the head is done the flag is left to on_head; afterwards this can end a transfer
        // without a new piece arriving.
        if (!head_done) return true;
        if (job->cancel->load()) {
            fail(ErrorKind::Cancelled, "");
            return false;
        }
        return true;
    }
};

// readable tells only that stat succeeded, which separates an empty file from a missing one; it
// says nothing about read permission.
uint64_t file_size_or_zero(const fs::path &p, bool &readable) {
    struct stat st {};
    readable = ::stat(p.c_str(), &st) == 0;
    return readable ? uint64_t(st.st_size) : 0;
}

// Steps up to the completeness check; answers the error event, or none to go on to the check.
std::optional<nlohmann::ordered_json> fetch(const DownloadJob &job, const EmitEvent &emit, const std::string &event,
                                            const fs::path &part) {
    const uint64_t total = job.model.bytes;
    const fs::path dir = job.model_path.parent_path();
    if (dir.empty()) return error_event(ErrorKind::BadDir, "ungültiger Ordner");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return error_event(ErrorKind::BadDir, "Ordner nicht anlegbar: " + ec.message());
    // Without a usable expected digest no download could be accepted at the end, so this is
    // settled before any network traffic.
    if (!hex_digest(job.model.sha256))
        return error_event(ErrorKind::DownloadFailed, "Die erwartete Prüfsumme ist nicht eingerichtet.");

    bool readable = false;
    uint64_t have = file_size_or_zero(part, readable);
    // A file longer than the model cannot be its beginning, and would make total - have wrap. One
    // of exactly the model's size is kept.
    if (readable && have > total) {
        ::unlink(part.c_str());
        have = 0;
    }

    std::optional<uint64_t> space = job.free_space;
    if (!space) {
        struct statvfs v {};
        // f_bavail counts blocks open to unprivileged users, in units of f_frsize. If statvfs
        // fails, space stays empty and the check is skipped.
        if (::statvfs(dir.c_str(), &v) == 0) space = uint64_t(v.f_bavail) * uint64_t(v.f_frsize);
    }
    if (space) {
        // Only the missing part counts. For a model of 1000000000 bytes with 400000000 present,
        // 600000000 + 52428800 = 652428800 bytes must be free.
        const uint64_t needed = total - have + kFreeSpaceMargin;
        if (*space < needed) return error_event(ErrorKind::NoSpace, std::to_string(needed));
    }

    http::Client client;
    if (!client.ready()) return error_event(ErrorKind::DownloadFailed, "Der HTTP-Client ließ sich nicht anlegen.");
    Transfer t;
    t.job = &job;
    t.emit = &emit;
    t.event = event;
    t.part = part;
    t.have = have;
    t.total = total;

    http::Request request;
    request.url = job.model.url;
    // Without partial bytes no range is sent, so a plain 200 is the expected answer.
    if (have > 0) request.headers.emplace_back("range", "bytes=" + std::to_string(have) + "-");
    request.protocols = "https";
    request.follow_redirects = 10;
    request.redirect_protocols = "https";
    request.connect_timeout = std::chrono::milliseconds(15000);
    request.piece_limit = job.chunk_wait;
    http::Handlers handlers;
    handlers.on_head = [&](const http::Head &head) { return t.on_head(head); };
    handlers.on_piece = [&](std::string_view piece) { return t.on_body(piece.data(), piece.size()); };
    handlers.keep_going = [&] { return t.keep_waiting(); };
    const http::Result result = client.send(request, handlers);
    // Has to come before close, because it shortens the file through the open descriptor.
    t.drop_overrun();
    if (t.fd >= 0) ::close(t.fd);

    if (result.end == http::End::Stalled) t.fail(ErrorKind::DownloadFailed, "Zeitüberschreitung");
    // Looked at before result.end: a callback that returns false also ends the request early, and
    // its own reason is the more precise one.
    if (t.failure) return t.failure;
    // This request was stopped on purpose by on_head, so the test for a complete response below
    // must not see it.
    if (t.skip_body) return std::nullopt;
    if (result.end == http::End::Threw) return error_event(ErrorKind::DownloadFailed, "interner Fehler");
    if (result.end == http::End::HeadTooLong) {
        return error_event(ErrorKind::DownloadFailed, "Der Server schickt zu viele Kopfzeilen.");
    }
    if (result.end != http::End::Complete) {
        return error_event(ErrorKind::DownloadFailed,
                           result.error.empty() ? "HTTP " + std::to_string(t.status) : result.error);
    }
    if (!t.head_done) return error_event(ErrorKind::DownloadFailed, "HTTP " + std::to_string(t.status));
    emit(event, progress(t.have, total));
    return std::nullopt;
}

}  // namespace

// The id becomes the tail of an event name, hence the narrow alphabet. Plain range comparisons
// keep the result independent of the locale.
bool valid_download_id(const std::string &id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool same_hex(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for negative char values.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// error must be empty on entry, because it also serves as the failure mark: leftover text would
// discard a good digest. On success it is left untouched.
std::string sha256_file_hex(const fs::path &file, std::string &error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = sys_text(errno);
        return {};
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(kVerifyRead);
    for (;;) {
        const ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            error = sys_text(errno);
            // Leaves the loop rather than the function, so the descriptor and the digest context
            // are still released below.
            break;
        }
        if (r == 0) break;
        EVP_DigestUpdate(ctx, buf.data(), std::size_t(r));
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (!error.empty()) return {};
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // Each byte gives two digits, high half first: 0xAF yields index 10, 'a', then 15, 'f'.
        // The 32 bytes of SHA-256 become 64 characters.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::optional<nlohmann::ordered_json> register_download(SpeechState &state, const DownloadJob &job) {
    // Lookup and insertion share one lock, so of two simultaneous calls for a path only one gets
    // through.
    std::lock_guard lock(state.downloads.mutex);
    const std::string key = job.model_path.string();
    if (state.downloads.files.count(key))
        return error_event(ErrorKind::DownloadFailed, "Diese Datei wird schon heruntergeladen.");
    state.downloads.files[key] = job.cancel;
    // An id used again replaces the earlier flag, so a cancel by that id reaches the newest job.
    state.downloads.cancel_flags[job.id] = job.cancel;
    return std::nullopt;
}

void download_model(SpeechState &state, const DownloadJob &job, const EmitEvent &emit) {
    const std::string event = "speech://dl/" + job.id;
    fs::path part = job.model_path;
    // Appends to the file name, so "m.bin" becomes "m.bin.part" in the same folder. The final
    // rename thus stays within one directory and replaces the target in one step.
    part += ".part";
    const uint64_t total = job.model.bytes;

    // Empty means no error so far. Each later step runs only while it is empty, and success fills
    // it with the done event.
    std::optional<nlohmann::ordered_json> outcome = fetch(job, emit, event, part);
    if (!outcome) {
        bool readable = false;
        // A short file is kept, and its size is where the next attempt resumes.
        if (file_size_or_zero(part, readable) != total) {
            outcome = error_event(ErrorKind::DownloadFailed,
                                  "Die Datei ist unvollständig (Verbindung abgebrochen). Beim nächsten Versuch geht "
                                  "es weiter.");
        }
    }
    if (!outcome) {
        std::string error;
        // Hashes the file from disk rather than the stream, since a resumed download also holds
        // bytes from earlier attempts.
        const std::string digest = sha256_file_hex(part, error);
        if (!error.empty()) {
            outcome = error_event(ErrorKind::DownloadFailed, error);
        } else if (!same_hex(digest, job.model.sha256)) {
            ::unlink(part.c_str());
            // The partial file is gone by now. Had it stayed at full size, the next attempt could
            // meet the same bad bytes and fail again.
            outcome = error_event(ErrorKind::BadChecksum, digest);
        } else if (::rename(part.c_str(), job.model_path.c_str()) != 0) {
            outcome = error_event(ErrorKind::BadDir, "Umbenennen fehlgeschlagen: " + sys_text(errno));
        } else {
            // Called only after the rename, when model_path names the file just checked.
            remember_digest(state, job.model_path, true);
        }
    }
    if (!outcome) {
        nlohmann::ordered_json done;
        done["done"] = total;
        done["phase"] = "done";
        done["total"] = total;
        outcome = done;
    }
    // The file is free before the page hears the end, so an immediate retry is not refused.
    {
        // The inner scope ends before the event goes out, so a listener that takes this mutex does
        // not deadlock.
        std::lock_guard lock(state.downloads.mutex);
        auto f = state.downloads.files.find(job.model_path.string());
        if (f != state.downloads.files.end() && f->second == job.cancel) state.downloads.files.erase(f);
    }
    emit(event, *outcome);
    std::lock_guard lock(state.downloads.mutex);
    auto it = state.downloads.cancel_flags.find(job.id);
    // A retry with the same id may have registered since the event. Its flag is a different
    // pointer, so its entry stays and can still be cancelled.
    if (it != state.downloads.cancel_flags.end() && it->second == job.cancel) state.downloads.cancel_flags.erase(it);
}

}  // namespace vellicor::speech
