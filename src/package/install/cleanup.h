// The end of an archive and the fatal path's clean-up of the unpacker.
#pragma once

struct fp_ctx;

// Deletes every temporary script file of the operation and their private
// directory; the list empties.
void script_delete_temps(fp_ctx* ctx);
// The end of an archive: flushes and closes the list file, deletes the
// temporary scripts and frees the script table.
void unpack_end_archive(fp_ctx* ctx);
// The fatal path's clean-up of the unpacker: deletes the file the install
// callback was writing (out_file), then unpack_end_archive. fp_unpack and
// cntl_read_dir register it on the context, with run_on_error and the sweep.
void unpack_cleanup(fp_ctx* ctx);
