// The curl functions this program calls, each opening libcurl on first use (see curl_library.h). This file is
// kept out of the unity batches: it must see curl's prototypes without the type-checking macros that turn
// curl_easy_setopt and curl_easy_getinfo into expressions.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "net/curl_library.h"
#include "support/str_cat.h"

#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

constexpr char const* LIBRARY_FILE = "libcurl.so.4";

struct EntryPoints {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) multi_perform = nullptr;
    decltype(&::curl_multi_poll) multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_share_init) share_init = nullptr;
    decltype(&::curl_share_cleanup) share_cleanup = nullptr;
    decltype(&::curl_share_setopt) share_setopt = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_mime_init) mime_init = nullptr;
    decltype(&::curl_mime_free) mime_free = nullptr;
    decltype(&::curl_mime_addpart) mime_addpart = nullptr;
    decltype(&::curl_mime_name) mime_name = nullptr;
    decltype(&::curl_mime_filename) mime_filename = nullptr;
    decltype(&::curl_mime_type) mime_type = nullptr;
    decltype(&::curl_mime_data) mime_data = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_dup) url_dup = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
};

struct Library {
    EntryPoints calls;
    std::string error; // empty when every entry point was found
    std::string error_text; // what curl's error texts say while the library is missing
};

template <typename Function>
void resolve(void* handle, char const* name, Function& slot, std::string& error)
{
    if (!error.empty())
        return;
    ::dlerror();
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        char const* reason = ::dlerror();
        error = str_cat(LIBRARY_FILE, " has no ", name, reason ? ": " : "", reason ? reason : "");
        return;
    }
    slot = reinterpret_cast<Function>(symbol);
}

// The library opened from `file_name` with every entry point found, or the reason it could not be.
Library open_library(char const* file_name)
{
    Library library;
    void* handle = ::dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        char const* reason = ::dlerror();
        library.error = reason ? std::string(reason) : str_cat(file_name, " could not be opened");
    } else {
        auto& calls = library.calls;
        auto& error = library.error;
        resolve(handle, "curl_global_init", calls.global_init, error);
        resolve(handle, "curl_free", calls.free, error);
        resolve(handle, "curl_easy_init", calls.easy_init, error);
        resolve(handle, "curl_easy_cleanup", calls.easy_cleanup, error);
        resolve(handle, "curl_easy_reset", calls.easy_reset, error);
        resolve(handle, "curl_easy_setopt", calls.easy_setopt, error);
        resolve(handle, "curl_easy_getinfo", calls.easy_getinfo, error);
        resolve(handle, "curl_easy_pause", calls.easy_pause, error);
        resolve(handle, "curl_easy_strerror", calls.easy_strerror, error);
        resolve(handle, "curl_multi_init", calls.multi_init, error);
        resolve(handle, "curl_multi_cleanup", calls.multi_cleanup, error);
        resolve(handle, "curl_multi_setopt", calls.multi_setopt, error);
        resolve(handle, "curl_multi_add_handle", calls.multi_add_handle, error);
        resolve(handle, "curl_multi_remove_handle", calls.multi_remove_handle, error);
        resolve(handle, "curl_multi_perform", calls.multi_perform, error);
        resolve(handle, "curl_multi_poll", calls.multi_poll, error);
        resolve(handle, "curl_multi_wakeup", calls.multi_wakeup, error);
        resolve(handle, "curl_multi_info_read", calls.multi_info_read, error);
        resolve(handle, "curl_multi_strerror", calls.multi_strerror, error);
        resolve(handle, "curl_share_init", calls.share_init, error);
        resolve(handle, "curl_share_cleanup", calls.share_cleanup, error);
        resolve(handle, "curl_share_setopt", calls.share_setopt, error);
        resolve(handle, "curl_slist_append", calls.slist_append, error);
        resolve(handle, "curl_slist_free_all", calls.slist_free_all, error);
        resolve(handle, "curl_mime_init", calls.mime_init, error);
        resolve(handle, "curl_mime_free", calls.mime_free, error);
        resolve(handle, "curl_mime_addpart", calls.mime_addpart, error);
        resolve(handle, "curl_mime_name", calls.mime_name, error);
        resolve(handle, "curl_mime_filename", calls.mime_filename, error);
        resolve(handle, "curl_mime_type", calls.mime_type, error);
        resolve(handle, "curl_mime_data", calls.mime_data, error);
        resolve(handle, "curl_url", calls.url, error);
        resolve(handle, "curl_url_cleanup", calls.url_cleanup, error);
        resolve(handle, "curl_url_dup", calls.url_dup, error);
        resolve(handle, "curl_url_set", calls.url_set, error);
        resolve(handle, "curl_url_get", calls.url_get, error);
        resolve(handle, "curl_url_strerror", calls.url_strerror, error);
        // A library without all of them is not used at all: no handle of it ever reaches a call it lacks.
        if (!library.error.empty()) {
            library.calls = {};
            ::dlclose(handle);
        }
    }
    if (!library.error.empty())
        library.error_text = str_cat("libcurl could not be loaded: ", library.error);
    return library;
}

// Opened once for the whole process. Never destroyed: a transfer thread may still call curl while the process
// runs its exit handlers, and the handle stays open until the process ends.
Library const& library()
{
    static Library const* const opened = new Library(open_library(LIBRARY_FILE));
    return *opened;
}

EntryPoints const* calls()
{
    auto const& opened = library();
    return opened.error.empty() ? &opened.calls : nullptr;
}

char const* missing_library_text() { return library().error_text.c_str(); }

// The one argument after an easy or multi option, read by the option's type range as libcurl itself reads it.
template <typename Result, typename Handle, typename Option>
Result forward_option(Result (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list& arguments)
{
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return set(handle, option, va_arg(arguments, long));
    if (option < CURLOPTTYPE_FUNCTIONPOINT)
        return set(handle, option, va_arg(arguments, void*));
    if (option < CURLOPTTYPE_OFF_T)
        return set(handle, option, va_arg(arguments, void (*)()));
    if (option < CURLOPTTYPE_BLOB)
        return set(handle, option, va_arg(arguments, curl_off_t));
    return set(handle, option, va_arg(arguments, void*));
}

} // namespace

namespace net {

std::string curl_library_error() { return library().error; }

std::string curl_library_open_error(char const* file_name) { return open_library(file_name).error; }

} // namespace net

// Hidden: the program exports its symbols (GLib's module loader links with --export-dynamic), and libcurl's own
// calls of its public functions must keep reaching libcurl, not these.
#pragma GCC visibility push(hidden)
// The option before each `...` is an enum, as curl declares it; libcurl starts its own argument lists at the same
// parameter, which the platform's calling convention passes as an int.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) { return calls() ? calls()->global_init(flags) : CURLE_FAILED_INIT; }

void curl_free(void* pointer)
{
    if (pointer && calls())
        calls()->free(pointer);
}

CURL* curl_easy_init() { return calls() ? calls()->easy_init() : nullptr; }

void curl_easy_cleanup(CURL* curl)
{
    if (calls())
        calls()->easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl)
{
    if (calls())
        calls()->easy_reset(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...)
{
    if (!calls())
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode const result = forward_option(calls()->easy_setopt, curl, option, arguments);
    va_end(arguments);
    return result;
}

// Every piece of information is written through the one pointer that follows.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...)
{
    if (!calls())
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    void* out = va_arg(arguments, void*);
    va_end(arguments);
    return calls()->easy_getinfo(curl, info, out);
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) { return calls() ? calls()->easy_pause(curl, bitmask) : CURLE_FAILED_INIT; }

char const* curl_easy_strerror(CURLcode code) { return calls() ? calls()->easy_strerror(code) : missing_library_text(); }

CURLM* curl_multi_init() { return calls() ? calls()->multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) { return calls() ? calls()->multi_cleanup(multi) : CURLM_INTERNAL_ERROR; }

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...)
{
    if (!calls())
        return CURLM_INTERNAL_ERROR;
    va_list arguments;
    va_start(arguments, option);
    CURLMcode const result = forward_option(calls()->multi_setopt, multi, option, arguments);
    va_end(arguments);
    return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy)
{
    return calls() ? calls()->multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy)
{
    return calls() ? calls()->multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    return calls() ? calls()->multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_count, int timeout_ms,
                          int* ready)
{
    return calls() ? calls()->multi_poll(multi, extra_fds, extra_count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) { return calls() ? calls()->multi_wakeup(multi) : CURLM_INTERNAL_ERROR; }

CURLMsg* curl_multi_info_read(CURLM* multi, int* left)
{
    if (!calls()) {
        if (left)
            *left = 0;
        return nullptr;
    }
    return calls()->multi_info_read(multi, left);
}

char const* curl_multi_strerror(CURLMcode code) { return calls() ? calls()->multi_strerror(code) : missing_library_text(); }

CURLSH* curl_share_init() { return calls() ? calls()->share_init() : nullptr; }

CURLSHcode curl_share_cleanup(CURLSH* share) { return calls() ? calls()->share_cleanup(share) : CURLSHE_NOT_BUILT_IN; }

// What to share is an int; the lock functions and their data are pointers.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...)
{
    if (!calls())
        return CURLSHE_NOT_BUILT_IN;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result;
    switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
        result = calls()->share_setopt(share, option, va_arg(arguments, int));
        break;
    case CURLSHOPT_LOCKFUNC:
        result = calls()->share_setopt(share, option, va_arg(arguments, curl_lock_function));
        break;
    case CURLSHOPT_UNLOCKFUNC:
        result = calls()->share_setopt(share, option, va_arg(arguments, curl_unlock_function));
        break;
    default:
        result = calls()->share_setopt(share, option, va_arg(arguments, void*));
        break;
    }
    va_end(arguments);
    return result;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, char const* text)
{
    return calls() ? calls()->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list)
{
    if (list && calls())
        calls()->slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* easy) { return calls() ? calls()->mime_init(easy) : nullptr; }

void curl_mime_free(curl_mime* mime)
{
    if (mime && calls())
        calls()->mime_free(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) { return calls() ? calls()->mime_addpart(mime) : nullptr; }

CURLcode curl_mime_name(curl_mimepart* part, char const* name)
{
    return calls() ? calls()->mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, char const* file_name)
{
    return calls() ? calls()->mime_filename(part, file_name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_type(curl_mimepart* part, char const* media_type)
{
    return calls() ? calls()->mime_type(part, media_type) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, char const* data, size_t size)
{
    return calls() ? calls()->mime_data(part, data, size) : CURLE_FAILED_INIT;
}

CURLU* curl_url() { return calls() ? calls()->url() : nullptr; }

void curl_url_cleanup(CURLU* url)
{
    if (url && calls())
        calls()->url_cleanup(url);
}

CURLU* curl_url_dup(CURLU* url) { return calls() ? calls()->url_dup(url) : nullptr; }

CURLUcode curl_url_set(CURLU* url, CURLUPart part, char const* text, unsigned int flags)
{
    return calls() ? calls()->url_set(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags)
{
    return calls() ? calls()->url_get(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

char const* curl_url_strerror(CURLUcode code) { return calls() ? calls()->url_strerror(code) : missing_library_text(); }

} // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#pragma GCC visibility pop
