// The block header line: writing, reading, versions and refusals.
#include "package/codec/fpblock.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

std::string header_of(fp_ctx* ctx) {
    ioch* out = ioch_mem_init(nullptr, 0);
    fp_set_output(ctx, out);
    EXPECT_EQ(fp_protect(ctx, [&] { fpblock_write_header(ctx); }), 0) << ctx->log;
    return bytes_of(out);
}

// A header line with its length field computed.
std::string line(const std::string& rest) {
    // The six-character placeholder stands in for the length field so that the size taken next
    // already counts the field, its blank and the final newline; for a 20-character rest the line
    // is 28 bytes and begins with "    28 ".
    std::string l = "xxxxxx " + rest + "\n";
    char len[8];
    std::snprintf(len, sizeof len, "%6d", int(l.size()));
    // The buffer also holds snprintf's terminating NUL, so only its first six characters replace
    // the placeholder.
    return std::string(len, 6) + l.substr(6);
}

// The result starts at -2 so that an abandoned read leaves a value no real read returns, and the
// expectation on fp_protect reports the abandonment as well.
int read_header(MemCtx& m) {
    int r = -2;
    EXPECT_EQ(fp_protect(m.get(), [&] { r = fpblock_read_header(m.get()); }), 0);
    return r;
}

}  // namespace

TEST(FpBlock, WriterExample) {
    fp_ctx_ptr ctx(fp_new());
    ctx->fpname = "demo";
    ctx->version = "v2.02";
    ctx->fpsize = 512;
    ctx->config.value[KW_do_checksum] = 1;
    ctx->config.value[KW_do_compress] = 1;
    std::string h = header_of(ctx.get());
    // The length field counts the whole line including its newline; the next check confirms that
    // 95 is the real byte count.
    EXPECT_EQ(h, "    95 QXKB-v2.02 Qvarno Rurozudo Block.  fpname=\"demo\" fpsize=\"512\" cksum=md5 compress=native\n");
    EXPECT_EQ(h.size(), 95u);

    // Without a version text the current one is written; a size beyond 32
    // bits is clamped.
    fp_ctx_ptr bare(fp_new());
    // The shift gives 2^40, well past 32 bits; the writer is expected to put 2147483647 in the
    // header instead.
    bare->fpsize = int64_t(1) << 40;
    EXPECT_EQ(header_of(bare.get()), line("QXKB-v2.02 Qvarno Rurozudo Block.  fpsize=\"2147483647\""));
}

TEST(FpBlock, WriterRefusals) {
    fp_ctx_ptr longname(fp_new());
    // With 240 name characters the line would pass the header limit, so the write is refused
    // before anything reaches the channel.
    longname->fpname = std::string(240, 'n');
    ioch* out = ioch_mem_init(nullptr, 0);
    fp_set_output(longname.get(), out);
    EXPECT_EQ(fp_protect(longname.get(), [&] { fpblock_write_header(longname.get()); }), 1);
    EXPECT_EQ(bytes_of(out), "");  // nothing written
    EXPECT_NE(longname->log.find("block header too long"), std::string::npos);

    fp_ctx_ptr post(fp_new());
    // A postproc with no preproc is an error, and the fatal stop_on_error default makes fp_protect
    // report 1.
    keyw_set(&post->config, "postproc", "gzip");
    fp_set_output(post.get(), ioch_mem_init(nullptr, 0));
    EXPECT_EQ(fp_protect(post.get(), [&] { fpblock_write_header(post.get()); }), 1);
    EXPECT_EQ(post->log.substr(0, 17), "no preproc given\n");

    fp_ctx_ptr both(fp_new());
    keyw_set(&both->config, "postproc", "gzip");
    keyw_set(&both->config, "preproc", "gunzip");
    // With both set, only the pre field appears in the line; the postproc value is not written.
    EXPECT_EQ(header_of(both.get()), line("QXKB-v2.02 Qvarno Rurozudo Block.  pre=\"gunzip\""));
}

TEST(FpBlock, ReadBackSetsNameSizeVersionAndModes) {
    fp_ctx_ptr w(fp_new());
    w->fpname = "demo";
    w->version = "v2.01";
    w->fpsize = 123456;
    w->config.value[KW_do_checksum] = 1;
    w->config.value[KW_do_compress] = 1;
    std::string data = repetitive_bytes(40000, 1);
    ioch* out = ioch_mem_init(nullptr, 0);
    fp_set_output(w.get(), out);
    // The modes are switched on before the header and the data are written, and the reader below
    // is expected to find its input compressed, as the header's compress field announces.
    ASSERT_EQ(ioch_set_modes(out, 0, 1, 1), 0);
    ASSERT_EQ(fp_protect(w.get(), [&] { fpblock_write_header(w.get()); }), 0);
    ioch_write(out, data.data(), data.size());
    // The empty write follows the data and comes before the channel's bytes are taken.
    ioch_write(out, nullptr, 0);

    MemCtx r(bytes_of(out));
    // Reading the header alone must restore name, version and size, and must leave the input
    // positioned so that the data reads back unchanged through the compressed channel.
    ASSERT_EQ(read_header(r), 0) << r->log;
    EXPECT_EQ(r->fpname, "demo");
    EXPECT_EQ(r->version, "v2.01");
    EXPECT_EQ(r->fpsize, 123456);
    EXPECT_TRUE(r->input->compressed);
    EXPECT_FALSE(r->input->counted);
    EXPECT_EQ(r->input->block_data_size, 16376);
    std::string got(data.size(), '\0');
    EXPECT_EQ(ioch_read(r->input.get(), got.data(), got.size()), long(data.size()));
    EXPECT_TRUE(got == data);
    EXPECT_EQ(r->log, "");
}

// Input that does not start with a block header is not refused: the reader logs a note, returns 0,
// keeps the caller's fpname and leaves every byte still to be read from the start.
TEST(FpBlock, PlainArchiveHasNoHeader) {
    std::string archive = "070707000001000002100644000000000000000001000000000000000000000000000600000000004abc";
    MemCtx m(archive);
    m->fpname = "kept";
    ASSERT_EQ(read_header(m), 0);
    EXPECT_EQ(m->log, "non-Qvarno cpio archive\n");
    EXPECT_EQ(m->fpname, "kept");
    EXPECT_FALSE(m->input->compressed);
    std::string back(archive.size(), '\0');
    EXPECT_EQ(ioch_read(m->input.get(), back.data(), back.size()), long(archive.size()));
    EXPECT_EQ(back, archive);  // the first entry header in full
}

TEST(FpBlock, Versions) {
    MemCtx v3(line("QXKB-v3.00 Qvarno Rurozudo Block. "));
    v3->config.value[KW_stop_on_error] = 0;
    // A v3 header is refused with -1; because stop_on_error is off, the error sets status 2
    // instead of being fatal.
    EXPECT_EQ(read_header(v3), -1);
    EXPECT_EQ(v3->log, "unsupported version: \"v3.00\" (current is v2.02)\n");
    EXPECT_EQ(v3->status, 2);

    MemCtx v299(line("QXKB-v2.99 Qvarno Rurozudo Block. "));
    // A higher minor number under v2 is accepted and kept as the version text.
    EXPECT_EQ(read_header(v299), 0);
    EXPECT_EQ(v299->version, "v2.99");

    // The legacy version moves the control directory, for this context only.
    MemCtx legacy(line("QXKB-2 Qvarno Rurozudo Block. "));
    // The bare "2" form changes the control prefix on the context that read it; the fresh context
    // below still has the default.
    EXPECT_EQ(read_header(legacy), 0);
    EXPECT_EQ(legacy->version, "2");
    EXPECT_EQ(legacy->control_prefix, "/tmp/QvarnoCntlDir");
    fp_ctx_ptr other(fp_new());
    EXPECT_EQ(other->control_prefix, "QvarnoCntlDir");
}

TEST(FpBlock, NameAndSizeFields) {
    struct Case {
        std::optional<std::string> before;
        std::string fields;
        std::optional<std::string> name;
        int64_t size;
    } cases[] = {
        {"mine", " fpname=\"-\"", "mine", 0},
        {std::nullopt, " fpname=\"-\"", "-", 0},
        {"mine", " fpname=\"\"", "", 0},
        {"mine", " fpname=\"my pkg\" fpsize=\"77\"", "my pkg", 77},
        {"mine", " fpname=\"open", "mine", 0},
        {std::nullopt, " fpsize=\"99999999999\"", std::nullopt, 0xFFFFFFFFll},
        {std::nullopt, " note=\"fpname=\\\"x\\\"\"", std::nullopt, 0},
    };
    // Before each read the name is set from the case and the size is set to 5, so a size of 0
    // afterwards shows the read reset a size the header did not carry. The cases show: "-" keeps
    // an existing name, or becomes the name when there is none; an empty name is accepted; an
    // unclosed quote keeps the old name; a size past 32 bits reads as 0xFFFFFFFF; a field name
    // inside another field's quoted value is not picked up.
    for (const auto& c : cases) {
        MemCtx m(line("QXKB-v2.02 Qvarno Rurozudo Block. " + c.fields));
        m->fpname = c.before;
        m->fpsize = 5;
        EXPECT_EQ(read_header(m), 0) << c.fields;
        EXPECT_EQ(m->fpname, c.name) << c.fields;
        EXPECT_EQ(m->fpsize, c.size) << c.fields;
    }
}

TEST(FpBlock, ReaderRefusals) {
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {"", "empty stream"},
        {"    9", "stream too short"},
        {"     7 QX\n", "length below 8"},
        {"   257 " + std::string(250, 'x'), "length above 256"},
        {"  9x   QXKB-v2.02\n", "length not a number"},
        {"   100 QXKB-v2.02 Qvarno Rurozudo Block. \n", "stream ends inside the line"},
        {line("QXKB- Qvarno Rurozudo Block. "), "no version word"},
        {line("Qvarno QXKB-v2.02 Qvarno Rurozudo Block. "), "signature not at its place"},
        {line("QXKB-v2.02 Qvarno Rurozudo Block.  fpname=\"../etc\""), "name with .."},
        {line("QXKB-v2.02 Qvarno Rurozudo Block.  fpname=\"a/b\""), "name with /"},
        {line("QXKB-v2.02 Qvarno Rurozudo Block.  fpname=\"a\\b\""), "name with \\"},
        {line("QXKB-v2.02 Qvarno Rurozudo Block.  fpname=\"C:x\""), "name with :"},
    };
    // With stop_on_error off, every refusal returns -1 and must leave no name and no compressed
    // input behind.
    for (const auto& c : cases) {
        MemCtx m(c.bytes);
        m->config.value[KW_stop_on_error] = 0;
        EXPECT_EQ(read_header(m), -1) << c.why;
        EXPECT_FALSE(m->fpname) << c.why;
        EXPECT_FALSE(m->input->compressed) << c.why;
    }
    MemCtx nosig(line("XXXX-v2.02 Qvarno Rurozudo Block. "));
    nosig->config.value[KW_stop_on_error] = 0;
    EXPECT_EQ(read_header(nosig), -1);
    EXPECT_EQ(nosig->log, "no FP signature.\n");
    MemCtx bad(line("QXKB-v2.02 Qvarno Rurozudo Block.  fpname=\"..\""));
    // Under the default stop_on_error the same kind of name error is fatal, so fp_protect reports
    // 1 and status becomes 1.
    EXPECT_EQ(fp_protect(bad.get(), [&] { fpblock_read_header(bad.get()); }), 1);  // stop_on_error: fatal
    EXPECT_EQ(bad->status, 1);
}
