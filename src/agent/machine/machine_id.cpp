#include "agent/machine/machine_id.h"

#include <cstdio>
#include <mutex>
#include <openssl/evp.h>

#include "agent/base/config.h"
#include "agent/base/log.h"
#include "agent/machine/description.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_replace.h"

namespace {

constexpr char ALPHABET[] = "0BCD1FGH2JKLMN3PQRST4VWXYZ+56789";
constexpr std::size_t SYMBOLS = 20;

std::mutex g_mutex;  // the generator's state and the sources
int32_t g_state = 0;
mid_sources g_sources;

// Park-Miller minimal standard generator (Schrage's form, no overflow).
int32_t draw() {
    int32_t hi = g_state / 127773, lo = g_state % 127773;
    int32_t next = 16807 * lo - 2836 * hi;
    if (next < 0) next += 2147483647;
    g_state = next;
    return next;
}

uint32_t real_hardware_sum() {
    platform_info info;
    mp_platform_info(info);
    return info.floppy_drives + info.available_physical + uint32_t(info.serial_ports) + info.coprocessor;
}

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool md5(const unsigned char* data, std::size_t len, unsigned char (&out)[16]) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int outlen = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, data, len) == 1 &&
              EVP_DigestFinal_ex(ctx, out, &outlen) == 1 && outlen == 16;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// asctime's 24 characters ("Thu Dec 10 02:42:05 1998") of a local time, in
// its fixed English form whatever the locale.
std::string asctime_text(std::time_t t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    if (!localtime_r(&t, &tm)) tm = {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[tm.tm_wday % 7], months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1900 + tm.tm_year);
    std::string s(buf);
    s.resize(24, ' ');
    return s;
}

bool missing(uint32_t err) { return err == plat::ERR_FILE_NOT_FOUND || err == plat::ERR_PATH_NOT_FOUND; }

}  // namespace

void mid_set_sources(mid_sources sources) {
    std::lock_guard lock(g_mutex);
    g_sources = std::move(sources);
}

int32_t mid_seed() { return int32_t(uint32_t(std::time(nullptr)) & 0x7FFFFFFFu); }

void mid_checksum(std::string& text) {
    if (text.size() > SYMBOLS) text.resize(SYMBOLS);
    uint32_t sum = 0;
    for (unsigned char c : text) sum += c;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08X", sum);
    text += digits;
}

int mid_verify(std::string_view text) {
    if (text.size() < MID_LENGTH) return -1;
    uint32_t sum = 0;
    for (std::size_t i = 0; i < SYMBOLS; ++i) sum += static_cast<unsigned char>(text[i]);
    uint32_t stored = 0;
    for (std::size_t i = SYMBOLS; i < MID_LENGTH; ++i) {
        char c = text[i];
        // Only upper-case digits count; anything else reads as 0.
        uint32_t v = (c >= '0' && c <= '9') ? uint32_t(c - '0') : (c >= 'A' && c <= 'F') ? uint32_t(c - 'A' + 10) : 0;
        stored = stored * 16 + v;
    }
    return stored == sum ? 0 : -1;
}

int mid_generate(std::string& out) {
    std::lock_guard lock(g_mutex);
    uint32_t hardware = g_sources.hardware_sum ? g_sources.hardware_sum() : real_hardware_sum();
    g_state = g_sources.seed ? g_sources.seed() : mid_seed();

    unsigned char input[10] = {'K', 'V'};
    put_le32(input + 2, uint32_t(g_state));
    put_le32(input + 6, hardware);
    unsigned char digest[16];
    if (!md5(input, sizeof input, digest)) {
        plat::set_last_error(plat::ERR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    unsigned char values[32];
    for (int i = 0; i < 16; ++i) {
        values[2 * i] = digest[i] >> 4;
        values[2 * i + 1] = digest[i] & 0x0F;
    }
    for (unsigned char& v : values) v |= static_cast<unsigned char>(draw() & 0x10);
    out.clear();
    for (std::size_t i = 0; i < SYMBOLS; ++i) out += ALPHABET[values[i]];
    mid_checksum(out);
    return 0;
}

int mid_read_file(const config_record* cfg, std::string& out) {
    out.clear();
    int fd = plat::file_open(cfg->id_path, plat::OPEN_READ);
    if (fd < 0) return -1;
    char buf[MID_FILE_LENGTH + 1];
    std::size_t got = 0;
    bool failed = false;
    while (got < sizeof buf) {
        long n = plat::file_read(fd, buf + got, sizeof buf - got);
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    uint32_t err = plat::last_error();
    plat::file_close(fd);
    if (failed) {
        plat::set_last_error(err);
        return -1;
    }
    // Only what was read counts: as a text it ends at a NUL, and at 55.
    std::string_view text(buf, std::min(got, MID_FILE_LENGTH));
    text = text.substr(0, text.find('\0'));
    out.assign(text);
    if (out.size() > MID_LENGTH) out[MID_LENGTH] = ' ';  // where a good file has its line end
    return 0;
}

int mid_write_file(const config_record* cfg, std::string_view id) {
    std::time_t now;
    {
        std::lock_guard lock(g_mutex);
        now = g_sources.clock ? g_sources.clock() : std::time(nullptr);
    }
    std::string text(id.substr(0, MID_LENGTH));
    text += "\n[" + asctime_text(now) + "]";

    // Written beside the file and put in place only when whole, so that a
    // failed write or a killed agent never leaves a damaged identifier; the
    // new file is read-only, like the file it replaces.
    auto update = plat::FileUpdate::replace(cfg->id_path, plat::UPDATE_DURABLE);
    if (!update) return -1;
    if (update->write(text.data(), text.size()) != 0 || update->set_writable(false) != 0) {
        const uint32_t err = plat::last_error();
        update->discard();
        plat::set_last_error(err);
        return -1;
    }
    return update->commit();
}

namespace {

// The identifier's copy in the configuration file; whether it got there is
// no concern of the identifier's.
void record_machine_id(const config_record* cfg, const std::string& id, std::vector<cfg_key>* start_keys) {
    if (start_keys) start_keys->push_back({"AGENT", "MachineID", id});
    else cfg_set_key(cfg->cfg_path, "AGENT", "MachineID", id);
}

}  // namespace

int misc_machine_id(config_record* cfg, std::vector<cfg_key>* start_keys) {
    std::string text;
    if (mid_read_file(cfg, text) != 0) {
        // Only a machine without the file gets a new identity; a file that
        // exists but cannot be read is never replaced.
        if (!missing(plat::last_error())) return -1;
        std::string id;
        if (mid_generate(id) != 0) return -1;
        if (mid_write_file(cfg, id) != 0) return -1;
        record_machine_id(cfg, id, start_keys);
        return 0;
    }
    if (text.size() != MID_FILE_LENGTH) return -1;
    if (mid_verify(text) != 0) {
        log_failure("ERROR: Machine ID fails checksum test.");
        return -1;
    }
    text.resize(MID_LENGTH);
    record_machine_id(cfg, text, start_keys);
    return 0;
}
