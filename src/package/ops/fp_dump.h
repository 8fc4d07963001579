// Storing a package stream in a file.
#pragma once

struct fp_ctx;

// Copies the records of ctx->input into path (its missing directories made),
// and side_text, when given, into the side file named like path with its
// last three characters replaced by "ovr". Both files replace what was there
// only once they are complete. 0, or -1 with the reason in the log and the
// status (1 when the error was fatal, else 2). A path shorter than 3 or
// longer than 255 characters is refused.
int fp_dump(fp_ctx* ctx, const char* path, const char* side_text);
