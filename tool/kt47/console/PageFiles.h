// The page's files, built into the program from page/ (PageFiles.cpp is
// generated at build time by cmake/EmbedFiles.cmake): nothing is read from
// disk or fetched when it is served.
#pragma once

#include <cstddef>
#include <string>

namespace console {

struct PageFile {
    const char* path;         // "/console.js"
    const char* contentType;  // "text/javascript; charset=utf-8"
    const unsigned char* data;
    std::size_t size;
};

// The file served at path ("/" is the page), or null.
const PageFile* FindPageFile(const std::string& path);

}  // namespace console
