#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/http_client.h"
#include "app/text.h"

namespace dorazo {

namespace {

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    using Clock = std::chrono::steady_clock;
    long status = 0;
    std::chrono::seconds read_timeout{0};
    Clock::time_point last_data = Clock::now();
    // True from the moment a connection, new or reused, is ready for the
    // request until libcurl opens another socket (a redirect to a new host).
    bool connected = false;
    // True once this transfer opened a socket of its own; false while it runs
    // on a connection an earlier request left open.
    bool new_connection = false;
    bool timed_out = false;
    // The minimum speed: the body bytes received, and where the current
    // window of the measure began.
    std::uint64_t minimum_speed = 0;
    std::chrono::milliseconds speed_window{0};
    std::uint64_t received = 0;
    Clock::time_point window_start = Clock::now();
    std::uint64_t window_received = 0;
    bool too_slow = false;
    // A status line of a response arrived.
    bool status_line_seen = false;
    const std::function<bool()>* stop_requested = nullptr;
    bool fail_on_error_status = true;
    bool status_checked = false;
    bool stopped_by_receiver = false;
    // What the receiver threw: nothing may escape into libcurl's C callback,
    // so it is carried out here and rethrown once the transfer has stopped.
    std::exception_ptr receiver_failure;
    std::string url;
    const std::function<bool(std::string_view)>* receive = nullptr;
    const std::function<void(const HttpResponse&)>* on_head = nullptr;
    bool head_reported = false;
    // The headers of the response being received; a status line (a redirect's
    // next response) starts them afresh.
    HttpResponse head;
    std::string retry_after;
    std::string* body = nullptr;
    CURL* handle = nullptr;
};

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Notes the headers the callers look at; one call per header line.
void note_header(Transfer& transfer, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        transfer.status_line_seen = true;
        transfer.head = HttpResponse{};
        transfer.retry_after.clear();
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    // The line still ends in CR LF.
    const std::string_view name = trim_white_space(line.substr(0, colon));
    const std::string value(trim_white_space(line.substr(colon + 1)));
    if (same_name(name, "ETag")) {
        transfer.head.etag = value;
    } else if (same_name(name, "Last-Modified")) {
        transfer.head.last_modified = value;
    } else if (same_name(name, "Content-Range")) {
        transfer.head.content_range = value;
    } else if (same_name(name, "Content-Length")) {
        transfer.head.content_length = value;
    } else if (same_name(name, "Content-Encoding")) {
        transfer.head.content_encoding = value;
    } else if (same_name(name, "Retry-After")) {
        transfer.retry_after = value;
    }
}

// Hands the final response's head to the caller once; an exception it throws
// is carried out like the receiver's.
bool report_head(Transfer& transfer) {
    if (transfer.head_reported) {
        return true;
    }
    transfer.head_reported = true;
    if (transfer.on_head == nullptr || !*transfer.on_head) {
        return true;
    }
    transfer.head.status = transfer.status;
    char* content_type = nullptr;
    if (curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr) {
        transfer.head.content_type = content_type;
    }
    try {
        (*transfer.on_head)(transfer.head);
        return true;
    } catch (...) {
        transfer.receiver_failure = std::current_exception();
        return false;
    }
}

// The failures after which the same request may well succeed a moment later:
// the connection broke, or closed before the body was whole.
bool is_interruption(CURLcode code) {
    return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
           code == CURLE_GOT_NOTHING || code == CURLE_HTTP2_STREAM;
}

// No connection came about: the server refused it, its name did not
// resolve, or connecting ran into the connect limit.
bool is_unreachable(CURLcode code, const Transfer& transfer) {
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
           code == CURLE_COULDNT_RESOLVE_PROXY || (code == CURLE_OPERATION_TIMEDOUT && !transfer.connected);
}

// Thrown inside the client when a request on a connection an earlier request
// left open got no response of its own: the connection was out of step (the
// earlier response's body ran past its length, say). Sent again on a new one.
struct StaleConnection {};

// Called at every wake of the wait for the network (a tenth of a second at
// most apart) and whenever data moves: enforces the wait for
// data exactly (libcurl's low-speed limit averages over several seconds) and
// lets the caller stop a stalled transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->stop_requested != nullptr && *transfer->stop_requested && (*transfer->stop_requested)()) {
        transfer->stopped_by_receiver = true;
        return 1;
    }
    const auto now = Transfer::Clock::now();
    if (!transfer->connected) {
        transfer->last_data = now;  // still connecting: the connect limit applies
        return 0;
    }
    if (transfer->read_timeout.count() > 0 && now - transfer->last_data > transfer->read_timeout) {
        transfer->timed_out = true;
        return 1;
    }
    if (transfer->speed_window.count() > 0 && now - transfer->window_start >= transfer->speed_window) {
        const auto window_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->window_start).count());
        if ((transfer->received - transfer->window_received) * 1000 < transfer->minimum_speed * window_ms) {
            transfer->too_slow = true;
            return 1;
        }
        transfer->window_start = now;
        transfer->window_received = transfer->received;
    }
    return 0;
}

// A new socket: connecting starts, under the connect limit. A reused
// connection opens none, so its request goes straight to the wait for data.
int on_socket_opened(void* user, curl_socket_t, curlsocktype) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->connected = false;
    transfer->new_connection = true;
    return CURL_SOCKOPT_OK;
}

// Called once the connection (new or reused, after any TLS handshake) is
// ready and before the request is sent: from here on the wait for data runs.
// The connect time cannot tell this: libcurl reports 0 for a reused connection.
int on_request_ready(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->connected = true;
    transfer->last_data = Transfer::Clock::now();
    transfer->window_start = transfer->last_data;
    transfer->window_received = transfer->received;
    return CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->last_data = Transfer::Clock::now();
    note_header(*transfer, std::string_view(data, size * count));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->last_data = Transfer::Clock::now();
    transfer->received += bytes;
    if (!transfer->status_checked) {
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->status);
        transfer->status_checked = true;
        if (transfer->fail_on_error_status && status_is_error(transfer->status)) {
            return CURL_WRITEFUNC_ERROR;  // no byte of an error page is handed on
        }
    }
    if (!report_head(*transfer)) {
        return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->receive != nullptr) {
        try {
            if (!(*transfer->receive)(std::string_view(data, bytes))) {
                transfer->stopped_by_receiver = true;
                return CURL_WRITEFUNC_ERROR;
            }
        } catch (...) {
            transfer->receiver_failure = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
    } else if (transfer->body != nullptr) {
        transfer->body->append(data, bytes);
    }
    return bytes;
}

}  // namespace

struct HttpClient::Impl {
    // The request runs in a multi handle, which keeps the connections between
    // requests and lets the wait for the network wake often enough for a
    // Cancel to end it within a fraction of a second (curl_easy_perform looks
    // at the stop flag about once a second while no data moves).
    CURLM* multi = nullptr;
    CURL* handle = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    ~Impl() {
        if (handle != nullptr) {
            curl_easy_cleanup(handle);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }

    void open() {
        multi = curl_multi_init();
        handle = curl_easy_init();
        if (multi == nullptr || handle == nullptr) {
            throw HttpError("cannot create an HTTP client");
        }
    }

    // A new handle and connection cache: no connection of the old ones is used again.
    void drop_connections() {
        curl_easy_cleanup(handle);
        curl_multi_cleanup(multi);
        handle = nullptr;
        multi = nullptr;
        open();
    }

    // Runs the request set up on `handle` to its end, or until `transfer`'s
    // caller asks it to stop; libcurl's result.
    CURLcode run_transfer(Transfer& transfer) {
        // How long the wait for the network sleeps at most before the
        // progress callback (and its stop flag) is asked again.
        constexpr int WAKE_MS = 100;
        if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
            throw HttpError("cannot start an HTTP request");
        }
        CURLcode code = CURLE_OK;
        CURLMcode failure = CURLM_OK;
        for (int running = 1; running != 0;) {
            failure = curl_multi_perform(multi, &running);
            if (failure == CURLM_OK && running != 0) {
                failure = curl_multi_poll(multi, nullptr, 0, WAKE_MS, nullptr);
            }
            if (failure != CURLM_OK) {
                break;
            }
            // Asked here too: libcurl calls the progress callback only where
            // the transfer has a step to take.
            if (running != 0 && transfer.stop_requested != nullptr && *transfer.stop_requested &&
                (*transfer.stop_requested)()) {
                transfer.stopped_by_receiver = true;
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
        }
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle && code == CURLE_OK) {
                code = message->data.result;
            }
        }
        (void)curl_multi_remove_handle(multi, handle);
        if (failure != CURLM_OK) {
            drop_connections();
            throw HttpError(fmt::format("the HTTP request failed: {}", curl_multi_strerror(failure)));
        }
        return code;
    }

    HttpResponse perform(const std::string& url, const HttpRequestOptions& options,
                         const std::function<bool(std::string_view)>* receive) {
        try {
            return perform_once(url, options, receive, true);
        } catch (const StaleConnection&) {
            return perform_once(url, options, receive, false);
        }
    }

    // `may_resend`: a request that got no answer of its own on a reused
    // connection throws StaleConnection instead of failing.
    HttpResponse perform_once(const std::string& url, const HttpRequestOptions& options,
                              const std::function<bool(std::string_view)>* receive, bool may_resend) {
        curl_easy_reset(handle);  // keeps the connection cache, drops the last request's options
        HttpResponse response;
        Transfer transfer;
        transfer.fail_on_error_status = options.fail_on_error_status;
        transfer.url = url;
        transfer.receive = receive;
        transfer.on_head = &options.on_head;
        transfer.body = receive == nullptr ? &response.body : nullptr;
        transfer.handle = handle;
        transfer.read_timeout = options.read_timeout;
        transfer.minimum_speed = options.minimum_speed;
        transfer.speed_window = options.minimum_speed_window;
        transfer.stop_requested = &options.stop_requested;
        error_buffer[0] = '\0';

        curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 30L);
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &on_socket_opened);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &on_request_ready);
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
        if (options.total_timeout.count() > 0) {
            curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
        }
        // Receive in large blocks: small socket reads cost far more than the copying.
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_USERAGENT, USER_AGENT.data());
        // libcurl decodes what it accepted; identity is only asked for, so a
        // body that still arrives coded reaches the caller as sent, its
        // Content-Encoding in the head.
        std::vector<std::pair<std::string, std::string>> header_lines = options.headers;
        if (options.accept_encoding == BodyEncoding::Gzip) {
            curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
        } else if (options.accept_encoding == BodyEncoding::Identity) {
            header_lines.emplace_back("Accept-Encoding", "identity");
        }
        HeaderList headers;
        for (const auto& [name, value] : header_lines) {
            const std::string line = name + ": " + value;
            curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
            if (longer == nullptr) {
                throw HttpError("cannot build the request headers");
            }
            (void)headers.release();
            headers.reset(longer);
        }
        if (headers) {
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        }

        const CURLcode code = run_transfer(transfer);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
        char* content_type = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
            response.content_type = content_type;
        }
        if (code != CURLE_OK) {
            // Whatever went wrong, the connection may be out of step with the
            // server (a body longer or shorter than announced, a garbled
            // chunk): it is never used again.
            drop_connections();
            if (may_resend && transfer.connected && !transfer.new_connection && !transfer.status_line_seen &&
                !transfer.stopped_by_receiver && !transfer.receiver_failure && !transfer.timed_out &&
                !transfer.too_slow) {
                throw StaleConnection{};
            }
        }
        if (transfer.receiver_failure) {
            std::rethrow_exception(transfer.receiver_failure);
        }
        if (options.fail_on_error_status && status_is_error(response.status)) {
            throw HttpError(fmt::format("HTTP status {} for url: {}", response.status, url), response.status,
                            HttpError::Kind::Other, transfer.retry_after);
        }
        if (code != CURLE_OK) {
            if (transfer.stopped_by_receiver) {
                throw HttpError(fmt::format("transfer of {} stopped", url), response.status, HttpError::Kind::Aborted);
            }
            if (transfer.timed_out) {
                throw HttpError(fmt::format("no data for {} seconds ({})", options.read_timeout.count(), url),
                                response.status, HttpError::Kind::Interrupted);
            }
            if (transfer.too_slow) {
                throw HttpError(fmt::format("fewer than {} bytes a second for {:g} seconds ({})", options.minimum_speed,
                                            static_cast<double>(options.minimum_speed_window.count()) / 1000.0, url),
                                response.status, HttpError::Kind::Interrupted);
            }
            const char* detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
            const HttpError::Kind kind = is_interruption(code)            ? HttpError::Kind::Interrupted
                                         : is_unreachable(code, transfer) ? HttpError::Kind::Unreachable
                                                                          : HttpError::Kind::Other;
            throw HttpError(fmt::format("{} ({})", detail, url), response.status, kind);
        }
        // An empty body: the head is reported now.
        transfer.status = response.status;
        if (!report_head(transfer)) {
            std::rethrow_exception(transfer.receiver_failure);
        }
        response.etag = transfer.head.etag;
        response.last_modified = transfer.head.last_modified;
        response.content_range = transfer.head.content_range;
        response.content_length = transfer.head.content_length;
        response.content_encoding = transfer.head.content_encoding;
        return response;
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    ensure_curl_initialised();
    impl_->open();
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::get(const std::string& url, const HttpRequestOptions& options) {
    return impl_->perform(url, options, nullptr);
}

HttpResponse HttpClient::get_streamed(const std::string& url, const std::function<bool(std::string_view)>& receive,
                                      const HttpRequestOptions& options) {
    return impl_->perform(url, options, &receive);
}

}  // namespace dorazo
