#pragma once

// Paths and the files the programs write: path joining, the output directory,
// start-up checks of output paths, text and CSV files, and saves that replace
// a file atomically.

#include <string>
#include <vector>

namespace velkor {

// Python's os.path.join for two parts: an absolute `name` stands alone.
std::string join_path(const std::string& dir, const std::string& name);

// Creates the directory and its missing parents; an existing one is kept.
// Throws std::runtime_error naming the directory.
void create_out_dir(const std::string& out_dir);

// One output file of a run: what it is ("models file") and its path.
struct OutputFile {
  std::string what;
  std::string path;
};
// Refuses, before any work, an output path that is one of `inputs`, equals
// another output, exists and is not a regular file, or cannot be created in
// its directory (checked by creating and removing the file there; a file that
// exists is opened for writing without being changed). With `out_dir` given,
// that directory may be missing (the run creates it with its parents before
// writing): it is then checked without being created, as is every output
// inside it. Any other missing directory is refused. Creates and changes
// nothing. Throws ValueError naming the file (or the directory) and the reason.
void check_output_paths(const std::vector<std::string>& inputs, const std::vector<OutputFile>& outputs,
                        const std::string& out_dir = "");

// Creates (or empties, or with `append` extends) `path` and writes `text`.
// Throws "Cannot write <what> '<path>': <reason>": a FileNotFoundError when
// the file cannot be opened, a std::runtime_error when writing it fails.
void write_text_file(const std::string& path, const std::string& text, const std::string& what,
                     bool append = false);

// CSV in the writer's default dialect: fields joined by ",", quoted only when
// they hold a comma, a double quote or a line break, every row ended by CRLF.
std::string csv_row(const std::vector<std::string>& fields);
// Creates (or empties) `path` and writes the rows. Throws std::runtime_error
// naming the file (`what` says which) when it cannot be written.
void write_csv(const std::string& path, const std::vector<std::vector<std::string>>& rows,
               const std::string& what = "report");

// Replaces `path` with `bytes` atomically: writes `<path>.tmp.XXXXXX` in the
// same directory, fsyncs and renames it over `path`. The temporary file is
// removed on failure and when SIGINT or SIGTERM arrives during the write;
// temporaries of the same target left by a killed run are removed first.
// Throws std::runtime_error naming the path.
void write_file_atomically(const std::string& path, const std::string& bytes);

}  // namespace velkor
