#include "pcsc_task.hpp"
#include "text.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <PCSC/winscard.h>
#include <fmt/format.h>

namespace kiosk_input {
namespace {

const auto logger = log::module_logger("kiosk_input::pcsc_task");

struct Keyword {
    std::string_view text;
    std::int32_t weight;
};

// Matched against the lower-cased name. "picc" always brings "icc" along,
// so a name that only says PICC scores 0.
constexpr Keyword READER_KEYWORDS[] = {
    {"contactless", 10}, {"picc", 10},         {"nfc", 10},         {"rfid", 10},        {"14443", 10},
    {"mifare", 10},      {"felica", 10},       {"contact card", -10}, {"icc", -10},      {"sam", -10},
    {"chip card", -10},  {"smart card", -10},  {"slot", -1},        {"reader 0", -1},    {"reader 1", -1},
};

struct PcscCodeText {
    std::uint32_t code;
    std::string_view text;
};

// The descriptions that the WinSCard documentation gives for each code.
constexpr PcscCodeText PCSC_CODE_TEXTS[] = {
    {0x80100001, "An internal consistency check failed"},
    {0x80100002, "The action was canceled by an SCardCancel request"},
    {0x80100003, "The supplied handle was not valid"},
    {0x80100004, "One or more of the supplied parameters could not be properly interpreted"},
    {0x80100005, "Registry startup information is missing or not valid"},
    {0x80100006, "Not enough memory available to complete this command"},
    {0x80100007, "An internal consistency timer has expired"},
    {0x80100008, "The data buffer for returned data is too small for the returned data"},
    {0x80100009, "The specified reader name is not recognized"},
    {0x8010000A, "The user-specified time-out value has expired"},
    {0x8010000B, "The smart card cannot be accessed because of other outstanding connections"},
    {0x8010000C, "The operation requires a smart card, but no smart card is currently in the device"},
    {0x8010000D, "The specified smart card name is not recognized"},
    {0x8010000E, "The system could not dispose of the media in the requested manner"},
    {0x8010000F, "The requested protocols are incompatible with the protocol currently in use with the card"},
    {0x80100010, "The reader or card is not ready to accept commands"},
    {0x80100011, "One or more of the supplied parameter values could not be properly interpreted"},
    {0x80100012, "The action was canceled by the system, presumably to log off or shut down"},
    {0x80100013, "An internal communications error has been detected"},
    {0x80100014, "An internal error has been detected, but the source is unknown"},
    {0x80100015, "An ATR string obtained from the registry is not a valid ATR string"},
    {0x80100016, "An attempt was made to end a nonexistent transaction"},
    {0x80100017, "The specified reader is not currently available for use"},
    {0x80100018, "The operation has been aborted to allow the server application to exit"},
    {0x80100019, "The PCI receive buffer was too small"},
    {0x8010001A, "The reader driver does not meet minimal requirements for support"},
    {0x8010001B, "The reader driver did not produce a unique reader name"},
    {0x8010001C, "The smart card does not meet minimal requirements for support"},
    {0x8010001D, "The Smart card resource manager is not running"},
    {0x8010001E, "The smart card resource manager has shut down"},
    {0x8010001F, "An unexpected card error has occurred"},
    {0x80100020, "No primary provider can be found for the smart card"},
    {0x80100021, "The requested order of object creation is not supported"},
    {0x80100022, "This smart card does not support the requested feature"},
    {0x80100023, "The specified directory does not exist in the smart card"},
    {0x80100024, "The specified file does not exist in the smart card"},
    {0x80100025, "The supplied path does not represent a smart card directory"},
    {0x80100026, "The supplied path does not represent a smart card file"},
    {0x80100027, "Access is denied to the file"},
    {0x80100028, "An attempt was made to write more data than would fit in the target object"},
    {0x80100029, "An error occurred in setting the smart card file object pointer"},
    {0x8010002A, "The supplied PIN is incorrect"},
    {0x8010002B, "An unrecognized error code was returned"},
    {0x8010002C, "The requested certificate does not exist"},
    {0x8010002D, "The requested certificate could not be obtained"},
    {0x8010002E, "No smart card reader is available"},
    {0x8010002F, "A communications error with the smart card has been detected"},
    {0x80100030, "The requested key container does not exist on the smart card"},
    {0x80100031, "The smart card resource manager is too busy to complete this operation"},
    {0x80100032, "The smart card PIN cache has expired"},
    {0x80100033, "The smart card PIN cannot be cached"},
    {0x80100034, "The smart card is read-only and cannot be written to"},
    {0x80100065, "The reader cannot communicate with the card, due to ATR string configuration conflicts"},
    {0x80100066, "The smart card is not responding to a reset"},
    {0x80100067, "Power has been removed from the smart card, so that further communication is not possible"},
    {0x80100068, "The smart card was reset"},
    {0x80100069, "The smart card has been removed, so further communication is not possible"},
    {0x8010006A, "Access was denied because of a security violation"},
    {0x8010006B, "The card cannot be accessed because the wrong PIN was presented"},
    {0x8010006C, "The card cannot be accessed because the maximum number of PIN entry attempts has been reached"},
    {0x8010006D, "The end of the smart card file has been reached"},
    {0x8010006E, "The action was canceled by the user"},
    {0x8010006F, "No PIN was presented to the smart card"},
    {0x80100070, "The requested item could not be found in the cache"},
    {0x80100071, "The requested cache item is too old and was deleted from the cache"},
    {0x80100072, "The new cache item exceeds the maximum per-item size defined for the cache"},
};

// SCARD_F_UNKNOWN_ERROR, which also stands for codes outside the table.
constexpr std::string_view UNKNOWN_ERROR_TEXT = "An internal error has been detected, but the source is unknown";

Error pcsc_error(LONG code) { return Error(pcsc_error_text(code)); }

class PcscCard;

// An established PC/SC context; dropping it releases the context.
class PcscContext {
public:
    // SCARD_SCOPE_USER; fails with the PC/SC description (for example when
    // pcscd is not running).
    static Result<PcscContext> establish() {
        SCARDCONTEXT handle = 0;
        if (LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &handle); rv != SCARD_S_SUCCESS)
            return pcsc_error(rv);
        return PcscContext(handle);
    }

    PcscContext(PcscContext&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}
    PcscContext& operator=(PcscContext&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, std::nullopt);
        }
        return *this;
    }
    ~PcscContext() { release(); }

    // The readers of all groups in PC/SC's order; none attached is an empty
    // list, not a failure.
    Result<std::vector<std::string>> list_readers() const {
        LPSTR names = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        LONG rv = SCardListReaders(*handle_, nullptr, reinterpret_cast<LPSTR>(&names), &length);
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return std::vector<std::string>{};
        if (rv != SCARD_S_SUCCESS) return pcsc_error(rv);
        auto list = split_multi_string(std::string_view(names, length));
        SCardFreeMemory(*handle_, names);
        return list;
    }

    // Blocks until the reader's state differs from state.dwCurrentState and
    // fills in state.dwEventState; true then. With a time-out (milliseconds;
    // INFINITE by default) it may also return false: nothing changed.
    Result<bool> wait_for_change(SCARD_READERSTATE& state, DWORD timeout = INFINITE) const {
        LONG rv = SCardGetStatusChange(*handle_, timeout, &state, 1);
        if (rv == SCARD_E_TIMEOUT && timeout != INFINITE) return false;
        if (rv != SCARD_S_SUCCESS) return pcsc_error(rv);
        return true;
    }

    // Shared access with T=0 or T=1, whichever the card speaks.
    Result<PcscCard> connect(const std::string& reader) const;

private:
    explicit PcscContext(SCARDCONTEXT handle) : handle_(handle) {}
    void release() {
        if (handle_) SCardReleaseContext(*handle_);
        handle_.reset();
    }

    std::optional<SCARDCONTEXT> handle_;
};

// A connected card; dropping it disconnects with a reset, so the next
// reader of the card starts from a clean state.
class PcscCard {
public:
    PcscCard(SCARDHANDLE handle, DWORD protocol) : handle_(handle), protocol_(protocol) {}
    PcscCard(PcscCard&& other) noexcept
        : handle_(std::exchange(other.handle_, std::nullopt)), protocol_(other.protocol_) {}
    PcscCard& operator=(PcscCard&&) = delete;
    ~PcscCard() {
        if (handle_) SCardDisconnect(*handle_, SCARD_RESET_CARD);
    }

    // Sends `apdu` and returns how many bytes of `response` the card filled.
    Result<std::size_t> transmit(std::span<const std::uint8_t> apdu, std::span<std::uint8_t> response) const {
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        DWORD length = static_cast<DWORD>(response.size());
        LONG rv = SCardTransmit(*handle_, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                response.data(), &length);
        if (rv != SCARD_S_SUCCESS) return pcsc_error(rv);
        return std::min<std::size_t>(length, response.size());
    }

private:
    std::optional<SCARDHANDLE> handle_;
    DWORD protocol_;
};

Result<PcscCard> PcscContext::connect(const std::string& reader) const {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rv = SCardConnect(*handle_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &card, &protocol);
    if (rv != SCARD_S_SUCCESS) return pcsc_error(rv);
    return PcscCard(card, protocol);
}

// Picks the reader with a context of its own, released before the card loop
// makes the next one.
Result<std::string> find_reader() {
    auto context = PcscContext::establish();
    if (!context) return std::move(context).error();
    auto names = context->list_readers();
    if (!names) return std::move(names).error();
    return choose_reader(*names);
}

// A card that failed is tried again after this long if the reader's state
// has not changed meanwhile.
constexpr DWORD FAILED_CARD_RETRY_MS = 1000;

// Waits for cards on `reader` and sends each one's UID, once per
// presentation. The acknowledged state (dwCurrentState) is what makes the
// wait block: it starts unaware, so the first wait returns at once, and it
// takes over the reader's state once the reader has been looked at. A card
// that failed is tried again when the reader's state changes (taken away
// and put back: at once) or after FAILED_CARD_RETRY_MS, never in a busy
// loop; the same failure is logged once until a read succeeds or the card
// goes.
Status card_loop(const std::string& reader, InputSender& sender) {
    auto context = PcscContext::establish();
    if (!context) return std::move(context).error();

    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    std::array<std::uint8_t, RECEIVE_BUFFER_SIZE> buffer{};
    std::optional<std::string> last_failure;
    bool retry_pending = false;

    const auto failed = [&](const std::string& line) {
        if (last_failure != line) KLOG_INFO(logger, "{}", line);
        last_failure = line;
        retry_pending = true;
    };

    for (;;) {
        auto changed = context->wait_for_change(state, retry_pending ? FAILED_CARD_RETRY_MS : INFINITE);
        if (!changed) return std::move(changed).error();
        retry_pending = false;
        // An unplugged reader is reported as unknown; waiting on its name
        // again would block for good, so end the run and choose anew.
        if (*changed && (state.dwEventState & SCARD_STATE_UNKNOWN)) return pcsc_error(SCARD_E_UNKNOWN_READER);
        state.dwCurrentState = state.dwEventState;
        if (!(state.dwEventState & SCARD_STATE_PRESENT)) {
            last_failure.reset();
            continue;
        }
        auto card = context->connect(reader);
        if (!card) {
            failed(fmt::format("unable to connect to card: {}", card.error().text()));
            continue;
        }
        buffer.fill(0);
        auto length = card->transmit(GET_UID_APDU, buffer);
        if (!length) {
            failed(fmt::format("unable to read card id: {}", length.error().text()));
            continue;
        }
        auto uid = decode_uid_response(std::span(buffer.data(), *length));
        if (!uid) {
            failed(fmt::format("unable to decode card id: {}", uid.error().text()));
            continue;
        }
        last_failure.reset();
        if (!sender.blocking_send(NfcCard{uid_text(*uid)})) return Error("channel closed");
    }
}

}  // namespace

std::int32_t reader_score(std::string_view name) {
    std::string text = kiosk_runtime::to_utf8_lossy(name);
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::int32_t score = 0;
    for (const auto& keyword : READER_KEYWORDS)
        if (text.find(keyword.text) != std::string::npos) score += keyword.weight;
    return score;
}

Result<std::string> choose_reader(const std::vector<std::string>& names) {
    if (names.empty()) return Error("no PC/SC readers found");
    std::size_t best = 0;
    std::int32_t best_score = reader_score(names[0]);
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (auto score = reader_score(names[i]); score > best_score) {
            best = i;
            best_score = score;
        }
    }
    if (best_score < 1) return Error("found PC/SC readers, but none looked like an NFC/contactless reader");
    return names[best];
}

std::vector<std::string> split_multi_string(std::string_view multi) {
    std::vector<std::string> names;
    while (!multi.empty()) {
        auto end = multi.find('\0');
        auto name = multi.substr(0, end);
        if (name.empty()) break;
        names.emplace_back(name);
        if (end == std::string_view::npos) break;
        multi.remove_prefix(end + 1);
    }
    return names;
}

Result<std::vector<std::uint8_t>> decode_uid_response(std::span<const std::uint8_t> response) {
    if (response.size() < 2) return Error("short APDU response");
    std::uint8_t sw1 = response[response.size() - 2];
    std::uint8_t sw2 = response[response.size() - 1];
    if (sw1 != 0x90 || sw2 != 0x00) return Error(fmt::format("GET UID failed: SW={:02X}{:02X}", sw1, sw2));
    auto uid = response.first(response.size() - 2);
    if (uid.size() != 4 && uid.size() != 7) return Error(fmt::format("unexpected UID length: {} bytes", uid.size()));
    return std::vector<std::uint8_t>(uid.begin(), uid.end());
}

std::string uid_text(std::span<const std::uint8_t> uid) {
    std::string text;
    for (auto byte : uid) text += fmt::format("{:02X}", byte);
    return text;
}

std::string pcsc_error_text(long code) {
    // pcsc-lite returns the codes as positive values; a code that went
    // through a signed 32-bit type reads the same.
    if (code >= INT32_MIN && code <= static_cast<long>(UINT32_MAX)) {
        auto key = static_cast<std::uint32_t>(code);
        for (const auto& entry : PCSC_CODE_TEXTS)
            if (entry.code == key) return std::string(entry.text);
    }
    return std::string(UNKNOWN_ERROR_TEXT);
}

Status pcsc_run(InputSender sender) {
    auto reader = find_reader();
    if (!reader) return std::move(reader).error();
    KLOG_DEBUG(logger, "working with NFC reader {}", kiosk_runtime::quote_escaped(*reader));
    return card_loop(*reader, sender);
}

JoinHandle<void> spawn_pcsc_task(InputSender sender, DeviceRun run, std::chrono::steady_clock::duration pause) {
    RunReports reports{
        [] { KLOG_WARN(logger, "NFC task exited without an error"); },
        [](const std::string& text) { KLOG_WARN(logger, "NFC task failed: {}", text); },
        [](const std::string& what) { KLOG_ERROR(logger, "NFC blocking task panicked or was cancelled: {}", what); },
    };
    return spawn(supervise(std::move(run), std::move(sender), std::move(reports), pause));
}

JoinHandle<void> spawn_pcsc_task(InputSender sender) {
    return spawn_pcsc_task(std::move(sender), pcsc_run, DEVICE_RUN_PAUSE);
}

}  // namespace kiosk_input
