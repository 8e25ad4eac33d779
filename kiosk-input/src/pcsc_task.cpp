#include "pcsc_task.hpp"
#include "text.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <PCSC/winscard.h>
#include <fmt/format.h>

namespace kiosk_input {
namespace {

const auto pcsc_task_log = log::module_logger("kiosk_input::pcsc_task");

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
        if (last_failure != line) KLOG_INFO(pcsc_task_log, "{}", line);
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

Status pcsc_run(InputSender sender) {
    auto reader = find_reader();
    if (!reader) return std::move(reader).error();
    KLOG_DEBUG(pcsc_task_log, "working with NFC reader {}", kiosk_runtime::quote_escaped(*reader));
    return card_loop(*reader, sender);
}

JoinHandle<void> spawn_pcsc_task(InputSender sender, InputTaskSettings settings) {
    RunReports reports{
        [] { KLOG_WARN(pcsc_task_log, "NFC task exited without an error"); },
        [](const std::string& text) { KLOG_WARN(pcsc_task_log, "NFC task failed: {}", text); },
        [](const std::string& what) {
            KLOG_ERROR(pcsc_task_log, "NFC blocking task panicked or was cancelled: {}", what);
        },
    };
    DeviceRun run = settings.run ? std::move(settings.run) : DeviceRun(pcsc_run);
    return spawn(supervise(std::move(run), std::move(sender), std::move(reports), settings.pause));
}

}  // namespace kiosk_input
