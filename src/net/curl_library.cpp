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

// Every curl function this program calls, by its name after "curl_": the entry points are declared and found
// from this one list.
#define KELVO_CURL_ENTRY_POINTS(X) \
    X(global_init) X(free) X(easy_init) X(easy_cleanup) X(easy_reset) X(easy_setopt) X(easy_getinfo) \
    X(easy_pause) X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_setopt) X(multi_add_handle) \
    X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_fdset) X(multi_wakeup) X(multi_info_read) X(multi_strerror) \
    X(share_init) X(share_cleanup) X(share_setopt) X(slist_append) X(slist_free_all) X(mime_init) X(mime_free) \
    X(mime_addpart) X(mime_name) X(mime_filename) X(mime_type) X(mime_data) X(url) X(url_cleanup) X(url_dup) \
    X(url_set) X(url_get) X(url_strerror)

struct EntryPoints {
#define KELVO_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    KELVO_CURL_ENTRY_POINTS(KELVO_CURL_MEMBER)
#undef KELVO_CURL_MEMBER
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
#define KELVO_CURL_RESOLVE(name) resolve(handle, "curl_" #name, library.calls.name, library.error);
        KELVO_CURL_ENTRY_POINTS(KELVO_CURL_RESOLVE)
#undef KELVO_CURL_RESOLVE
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

std::string curl_library_error() { return library().error_text; }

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

CURLMcode curl_multi_fdset(CURLM* multi, fd_set* reading, fd_set* writing, fd_set* failing, int* highest)
{
    return calls() ? calls()->multi_fdset(multi, reading, writing, failing, highest) : CURLM_INTERNAL_ERROR;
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
