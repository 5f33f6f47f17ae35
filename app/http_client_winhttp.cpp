#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/http_client.h"
#include "build_config.h"

// WinHTTP in asynchronous mode: each step (send, wait for the headers, wait
// for data, read) is started and then waited for here, so that the wait for
// data, the limit on the whole request and the caller's stop request are
// enforced exactly and at any moment, also while the server sends nothing.
// Closing the request handle abandons a step in flight; its completion and
// the handle's closing arrive later on a WinHTTP thread and touch only the
// request's own shared state.

namespace dorazo {

namespace {

using Clock = std::chrono::steady_clock;

// The most bytes taken per read: small reads cost far more than the copying.
constexpr DWORD READ_BLOCK = 512 * 1024;
constexpr DWORD MAX_REDIRECTS = 30;
// How often a request waiting on the network looks at its caller's stop
// flag: a Cancel ends it within this.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);
// The user agent, widened: WinHTTP takes UTF-16.
constexpr const wchar_t* WIDE_USER_AGENT = L"DorazoPatcher/" DORAZO_VERSION;

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                         nullptr, 0);
    if (size <= 0) {
        throw HttpError(fmt::format("the address is not valid UTF-8: {}", utf8));
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// The system's text for a WinHTTP or Win32 error code.
std::string error_text(DWORD code) {
    if (code == ERROR_WINHTTP_TIMEOUT) {
        return "the operation timed out";
    }
    wchar_t* buffer = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        FORMAT_MESSAGE_FROM_HMODULE;
    const DWORD length = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0,
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = narrow(std::wstring_view(buffer, length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                                 text.back() == '.')) {
            text.pop_back();
        }
    }
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    if (text.empty()) {
        text = fmt::format("WinHTTP error {}", code);
    }
    return text;
}

struct HandleCloser {
    void operator()(void* handle) const {
        if (handle != nullptr) {
            WinHttpCloseHandle(handle);
        }
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// What one request shares with WinHTTP's callbacks. The request handle owns a
// reference (its context) until WinHTTP reports the handle closing, so a step
// abandoned in flight may still complete into it, and into its read buffer.
struct RequestState {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;  // the step in flight has completed
    DWORD error = 0;    // its error, 0 on success
    DWORD bytes = 0;    // bytes available or read
    std::shared_ptr<std::vector<char>> buffer;
};
using StateReference = std::shared_ptr<RequestState>;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD info_length) {
    if (context == 0) {
        return;  // the session's and connections' own notifications
    }
    auto* reference = reinterpret_cast<StateReference*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        std::unique_ptr<StateReference> released(reference);  // the handle's reference ends here
        return;
    }
    RequestState& state = **reference;
    std::lock_guard guard(state.mutex);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        state.error = 0;
        state.bytes = 0;
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        state.error = 0;
        state.bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        state.error = 0;
        state.bytes = info_length;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        state.error = result != nullptr && result->dwError != 0 ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
    }
    default:
        return;
    }
    state.done = true;
    state.changed.notify_all();
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path_and_query;
};

Target crack(const std::string& url) {
    const std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        throw HttpError(fmt::format("malformed address: {}", url));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        throw HttpError(fmt::format("unsupported scheme in address: {}", url));
    }
    Target target;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path_and_query.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path_and_query.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.path_and_query.empty()) {
        target.path_and_query = L"/";
    }
    return target;
}

std::optional<std::wstring> query_text_header(HINTERNET request, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return std::nullopt;
    }
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    value.resize(size / sizeof(wchar_t));
    return value;
}

std::optional<unsigned long long> content_length(HINTERNET request) {
    // Read as text: the length may exceed 32 bits.
    const auto text = query_text_header(request, WINHTTP_QUERY_CONTENT_LENGTH);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    try {
        return std::stoull(narrow(*text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

int timeout_milliseconds(std::chrono::seconds value) {
    if (value.count() <= 0) {
        return -1;  // no limit
    }
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        std::chrono::duration_cast<std::chrono::milliseconds>(value).count(), 0x7FFFFFFF));
}

// One request in flight: its handle, its shared state and its limits.
class Request {
public:
    Request(HINTERNET connection, const Target& target, const std::string& url, const HttpRequestOptions& options,
            std::shared_ptr<std::vector<char>> buffer)
        : url_(url), options_(options), state_(std::make_shared<RequestState>()) {
        if (options.total_timeout.count() > 0) {
            deadline_ = Clock::now() + options.total_timeout;
        }
        state_->buffer = std::move(buffer);
        // The path is sent as given: callers percent-encode it, and WinHTTP must not encode it again.
        const DWORD flags = (target.secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                            WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        handle_.reset(WinHttpOpenRequest(connection, L"GET", target.path_and_query.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!handle_) {
            fail(GetLastError());
        }
        auto reference = std::make_unique<StateReference>(state_);
        auto context = reinterpret_cast<DWORD_PTR>(reference.get());
        if (!WinHttpSetOption(handle_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
            fail(GetLastError());
        }
        reference.release();  // now the handle's, until it reports closing

        DWORD redirect_policy = options.follow_redirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                                         : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        DWORD max_redirects = MAX_REDIRECTS;
        // WinHTTP's own limits as a backstop; the waits below enforce them exactly.
        const int connect = timeout_milliseconds(options.connect_timeout);
        const int receive = timeout_milliseconds(options.read_timeout);
        auto headers = static_cast<DWORD>(receive);
        // WinHTTP decodes what it accepted (and then asks for gzip itself);
        // identity is only asked for, so a body that still arrives coded
        // reaches the caller as sent, its Content-Encoding in the head.
        std::vector<std::pair<std::string, std::string>> header_lines = options.headers;
        if (options.accept_encoding == BodyEncoding::Gzip) {
            DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP;
            // A WinHTTP without decoding (before Windows 8.1) refuses the
            // option: gzip is then not asked for, and the body comes as it is.
            static_cast<void>(
                WinHttpSetOption(handle_.get(), WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof decompression));
        } else if (options.accept_encoding == BodyEncoding::Identity) {
            header_lines.emplace_back("Accept-Encoding", "identity");
        }
        for (const auto& [name, value] : header_lines) {
            const std::wstring line = widen(name) + L": " + widen(value);
            if (!WinHttpAddRequestHeaders(handle_.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
                fail(GetLastError());
            }
        }
        if (!WinHttpSetOption(handle_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirect_policy,
                              sizeof redirect_policy) ||
            !WinHttpSetOption(handle_.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &max_redirects,
                              sizeof max_redirects) ||
            !WinHttpSetTimeouts(handle_.get(), connect, connect, connect, receive) ||
            !WinHttpSetOption(handle_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers, sizeof headers)) {
            fail(GetLastError());
        }
    }

    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // A finished request gives its buffer back for the next one; an abandoned
    // step may still write into it, so then the buffer stays with the state.
    ~Request() {
        if (!in_flight_) {
            std::lock_guard guard(state_->mutex);
            state_->buffer.reset();
        }
    }

    [[nodiscard]] HINTERNET handle() const { return handle_.get(); }
    [[nodiscard]] char* buffer() const { return state_->buffer->data(); }

    void send() {
        start();
        if (!WinHttpSendRequest(handle_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                                0)) {
            fail(GetLastError(), kind_of_send_failure(GetLastError()));
        }
        // Connecting and sending are limited by WinHTTP's connect limit.
        finish(false);
        // Connected: the minimum speed is measured from here.
        window_start_ = Clock::now();
        window_received_ = received_;
    }

    // Body bytes handed on so far, for the minimum speed.
    void note_received(DWORD bytes) { received_ += bytes; }

    void receive_response() {
        start();
        if (!WinHttpReceiveResponse(handle_.get(), nullptr)) {
            fail(GetLastError(), HttpError::Kind::Interrupted);
        }
        finish(true);
    }

    // Waits until bytes are there; 0 at the end of the body.
    DWORD data_available() {
        start();
        if (!WinHttpQueryDataAvailable(handle_.get(), nullptr)) {
            fail(GetLastError(), HttpError::Kind::Interrupted);
        }
        return finish(true);
    }

    DWORD read(DWORD size) {
        start();
        if (!WinHttpReadData(handle_.get(), buffer(), size, nullptr)) {
            fail(GetLastError(), HttpError::Kind::Interrupted);
        }
        return finish(true);
    }

    [[noreturn]] void fail(DWORD code, HttpError::Kind kind = HttpError::Kind::Other) {
        failed_code_ = code;
        throw HttpError(fmt::format("{} ({})", error_text(code), url_), status_, kind);
    }

    // The WinHTTP error of the step that failed; 0 when none did, or when a
    // limit of this client's own or a stop ended the request.
    [[nodiscard]] DWORD failed_code() const { return failed_code_; }

    // The final status once known, carried by the errors that follow.
    void set_status(long status) { status_ = status; }

private:
    void start() {
        if (Clock::now() >= deadline_) {
            throw_time_limit();
        }
        {
            std::lock_guard guard(state_->mutex);
            state_->done = false;
        }
        in_flight_ = true;
    }

    // Waits for the step in flight; the caller is asked once a second whether
    // to stop, also while nothing arrives. `waits_for_data`: the read limit applies.
    DWORD finish(bool waits_for_data) {
        const auto read_deadline = waits_for_data && options_.read_timeout.count() > 0
                                       ? Clock::now() + options_.read_timeout
                                       : Clock::time_point::max();
        const bool measures_speed = waits_for_data && options_.minimum_speed_window.count() > 0;
        std::unique_lock lock(state_->mutex);
        if (measures_speed) {
            check_speed(Clock::now());
        }
        while (!state_->done) {
            const auto now = Clock::now();
            if (now >= deadline_) {
                throw_time_limit();
            }
            if (now >= read_deadline) {
                throw HttpError(fmt::format("no data for {} seconds ({})", options_.read_timeout.count(), url_),
                                status_, HttpError::Kind::Interrupted);
            }
            if (measures_speed) {
                check_speed(now);
            }
            if (options_.stop_requested && now >= next_stop_check_) {
                next_stop_check_ = now + POLL_INTERVAL;
                lock.unlock();
                const bool stop = options_.stop_requested();
                lock.lock();
                if (stop && !state_->done) {
                    throw HttpError(fmt::format("transfer of {} stopped", url_), status_, HttpError::Kind::Aborted);
                }
            }
            const auto wake = options_.stop_requested ? next_stop_check_ : now + POLL_INTERVAL;
            const auto window_end =
                measures_speed ? window_start_ + options_.minimum_speed_window : Clock::time_point::max();
            state_->changed.wait_until(lock, std::min({wake, deadline_, read_deadline, window_end}));
        }
        in_flight_ = false;
        if (state_->error != 0) {
            // Once the request is out, a failure is the connection breaking
            // or falling silent: worth another attempt.
            fail(state_->error, waits_for_data ? HttpError::Kind::Interrupted : kind_of_send_failure(state_->error));
        }
        return state_->bytes;
    }

    // No connection came about, or the request could not go out.
    static HttpError::Kind kind_of_send_failure(DWORD code) {
        return code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
                       code == ERROR_WINHTTP_TIMEOUT
                   ? HttpError::Kind::Unreachable
                   : HttpError::Kind::Other;
    }

    // Ends the request when the body came in slower than the minimum speed
    // over the window that ended; starts the next window otherwise.
    void check_speed(Clock::time_point now) {
        if (options_.minimum_speed_window.count() <= 0 || now - window_start_ < options_.minimum_speed_window) {
            return;
        }
        const auto window_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_).count());
        if ((received_ - window_received_) * 1000 < options_.minimum_speed * window_ms) {
            throw HttpError(fmt::format("fewer than {} bytes a second for {:g} seconds ({})", options_.minimum_speed,
                                        static_cast<double>(options_.minimum_speed_window.count()) / 1000.0, url_),
                            status_, HttpError::Kind::Interrupted);
        }
        window_start_ = now;
        window_received_ = received_;
    }

    [[noreturn]] void throw_time_limit() const {
        throw HttpError(fmt::format("the time limit of {} seconds ran out ({})", options_.total_timeout.count(), url_),
                        status_);
    }

    const std::string& url_;
    const HttpRequestOptions& options_;
    StateReference state_;
    Handle handle_;  // closed first: abandons a step in flight
    Clock::time_point deadline_ = Clock::time_point::max();  // of the whole request
    Clock::time_point next_stop_check_ = Clock::now() + POLL_INTERVAL;
    long status_ = 0;
    bool in_flight_ = false;
    DWORD failed_code_ = 0;
    std::uint64_t received_ = 0;
    Clock::time_point window_start_ = Clock::now();
    std::uint64_t window_received_ = 0;
};

// Thrown inside the client when a request that may have gone out on a
// connection an earlier response left open got no valid response: the
// connection was out of step (that response's body ran past its length, say).
struct StaleConnection {};

}  // namespace

struct HttpClient::Impl {
    Handle session;
    // One connection handle per "host:port"; WinHTTP keeps the sockets of a
    // session alive between requests to the same server.
    std::map<std::wstring, Handle> connections;
    // The "host:port"s to which a request of this session completed: a
    // request to them may go out on a connection that request left open.
    std::set<std::wstring> reused;

    void open_session() {
        connections.clear();  // connection handles before their session
        reused.clear();
        session.reset(WinHttpOpen(WIDE_USER_AGENT, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
        if (!session) {
            throw HttpError(fmt::format("cannot create an HTTP client: {}", error_text(GetLastError())));
        }
        // Request handles inherit the callback; it also tells when a request handle is gone.
        const auto previous = WinHttpSetStatusCallback(
            session.get(), &on_status, WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0);
        if (previous == WINHTTP_INVALID_STATUS_CALLBACK) {
            throw HttpError(fmt::format("cannot create an HTTP client: {}", error_text(GetLastError())));
        }
    }

    static std::wstring key_of(const Target& target) { return target.host + L":" + std::to_wstring(target.port); }
    // Reused by every read of this client, unless an abandoned read may still write into it.
    std::shared_ptr<std::vector<char>> buffer;

    HINTERNET connection_for(const Target& target, const std::string& url) {
        const std::wstring key = key_of(target);
        if (auto it = connections.find(key); it != connections.end()) {
            return it->second.get();
        }
        Handle connection(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
        if (!connection) {
            throw HttpError(fmt::format("{} ({})", error_text(GetLastError()), url));
        }
        HINTERNET raw = connection.get();
        connections.emplace(key, std::move(connection));
        return raw;
    }

    std::shared_ptr<std::vector<char>> free_buffer() {
        if (!buffer || buffer.use_count() > 1) {
            buffer = std::make_shared<std::vector<char>>(READ_BLOCK);
        }
        return buffer;
    }

    HttpResponse perform(const std::string& url, const HttpRequestOptions& options,
                         const std::function<bool(std::string_view)>* receive) {
        try {
            bool out_of_step = false;
            HttpResponse response;
            try {
                response = perform_once(url, options, receive, true, out_of_step);
            } catch (const StaleConnection&) {
                // Whatever the session kept open goes; the request goes out once more.
                open_session();
                response = perform_once(url, options, receive, false, out_of_step);
            }
            if (out_of_step) {
                // The body ran past its length: the answer is whole, but the
                // connection it came on is out of step with its server.
                open_session();
            }
            return response;
        } catch (...) {
            // Whatever went wrong, a connection of this session may be out of
            // step with its server (a body longer or shorter than announced):
            // none is used again.
            open_session();
            throw;
        }
    }

    // `may_resend`: a request that got no valid answer where an earlier
    // response may have left its connection open throws StaleConnection.
    // `out_of_step`: set where the server sent more than the length it
    // announced; the excess is dropped, as curl drops it.
    HttpResponse perform_once(const std::string& url, const HttpRequestOptions& options,
                              const std::function<bool(std::string_view)>* receive, bool may_resend,
                              bool& out_of_step) {
        const Target target = crack(url);
        const bool maybe_reused = may_resend && reused.contains(key_of(target));
        Request request(connection_for(target, url), target, url, options, free_buffer());
        request.send();
        try {
            request.receive_response();
        } catch (const HttpError&) {
            // No valid response where an earlier one may have left its
            // connection out of step: the answer read was not this request's.
            const DWORD code = request.failed_code();
            if (maybe_reused &&
                (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || code == ERROR_WINHTTP_CONNECTION_ERROR)) {
                throw StaleConnection{};
            }
            throw;
        }

        HttpResponse response;
        DWORD status = 0;
        DWORD status_size = sizeof status;
        if (!WinHttpQueryHeaders(request.handle(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
            request.fail(GetLastError());
        }
        response.status = static_cast<long>(status);
        request.set_status(response.status);
        const auto header = [&request](DWORD which) {
            const auto value = query_text_header(request.handle(), which);
            return value ? narrow(*value) : std::string();
        };
        response.content_type = header(WINHTTP_QUERY_CONTENT_TYPE);
        response.etag = header(WINHTTP_QUERY_ETAG);
        response.last_modified = header(WINHTTP_QUERY_LAST_MODIFIED);
        response.content_range = header(WINHTTP_QUERY_CONTENT_RANGE);
        response.content_length = header(WINHTTP_QUERY_CONTENT_LENGTH);
        response.content_encoding = header(WINHTTP_QUERY_CONTENT_ENCODING);
        // No byte of an error page is handed on.
        if (options.fail_on_error_status && status_is_error(response.status)) {
            throw HttpError(fmt::format("HTTP status {} for url: {}", response.status, url), response.status,
                            HttpError::Kind::Other, header(WINHTTP_QUERY_RETRY_AFTER));
        }
        // Runs on this thread: an exception it throws leaves as itself.
        if (options.on_head) {
            options.on_head(response);
        }
        const auto expected_length = content_length(request.handle());
        // A body WinHTTP decoded is counted after decoding, where the length
        // is its coded form's; the gzip trailer tells whether it is whole.
        const bool decoded = options.accept_encoding == BodyEncoding::Gzip && !response.content_encoding.empty() &&
                             response.content_encoding != "identity";
        const bool length_binds = expected_length && !decoded;

        unsigned long long received = 0;
        // Takes whatever has arrived, up to a block: a read that asked for
        // more would wait for the block to fill, however slowly bytes come.
        while (const DWORD available = request.data_available()) {
            DWORD got = request.read(std::min(available, READ_BLOCK));
            if (got == 0) {
                break;
            }
            if (length_binds && received + got > *expected_length) {
                // Bytes past the announced length are no part of this answer.
                out_of_step = true;
                got = static_cast<DWORD>(*expected_length - received);
                if (got == 0) {
                    break;
                }
            }
            if (decoded && received == 0 && got >= 2 && request.buffer()[0] == '\x1F' && request.buffer()[1] == '\x8B') {
                // A gzip header where the decoded body belongs: this system's
                // WinHTTP did not decode (Wine's does not, nor Windows' before 8.1).
                throw HttpError(fmt::format("{} arrived compressed ({}) and was not decoded", url,
                                            response.content_encoding),
                                response.status);
            }
            received += got;
            request.note_received(got);
            const std::string_view block(request.buffer(), got);
            // The receiver runs on this thread: an exception it throws leaves
            // as itself, and the request handle closes on the way out.
            if (receive != nullptr) {
                if (!(*receive)(block)) {
                    throw HttpError(fmt::format("transfer of {} stopped", url), response.status,
                                    HttpError::Kind::Aborted);
                }
            } else {
                response.body.append(block);
            }
        }
        // A connection that closes early must not pass for a whole body.
        if (length_binds && received != *expected_length) {
            throw HttpError(fmt::format("transfer closed with {} of {} bytes received ({})", received,
                                        *expected_length, url),
                            response.status, HttpError::Kind::Interrupted);
        }
        reused.insert(key_of(target));
        return response;
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) { impl_->open_session(); }

HttpClient::~HttpClient() {
    if (impl_) {
        impl_->connections.clear();  // connection handles before their session
    }
}

HttpResponse HttpClient::get(const std::string& url, const HttpRequestOptions& options) {
    return impl_->perform(url, options, nullptr);
}

HttpResponse HttpClient::get_streamed(const std::string& url, const std::function<bool(std::string_view)>& receive,
                                      const HttpRequestOptions& options) {
    return impl_->perform(url, options, &receive);
}

}  // namespace dorazo
