// The tests that run on the Windows file system: a fresh directory under the
// system's temporary one, removed at the end, and files in it written and
// read through the ANSI calls, as the programs' own paths are.
#pragma once

#include "archive_builder.hpp"

#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>

namespace s2b::testing {

class WindowsDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char temp[MAX_PATH + 1];
        ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
        for (int i = 0;; ++i) {
            dir_ = std::string(temp) + "s2b-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                   std::to_string(i);
            if (CreateDirectoryA(dir_.c_str(), nullptr)) {
                break;
            }
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
        }
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(dir_), ec);
    }

    std::string path(const std::string& name) const { return dir_ + "\\" + name; }

    void write(const std::string& name, const Bytes& bytes) const {
        const HANDLE h = CreateFileA(path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        DWORD put = 0;
        const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
        CloseHandle(h);
        ASSERT_TRUE(ok && put == bytes.size()) << name;
    }

    // The file's bytes; empty when it does not open.
    Bytes read(const std::string& name) const {
        const HANDLE h = CreateFileA(path(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return {};
        }
        LARGE_INTEGER size{};
        Bytes bytes;
        if (GetFileSizeEx(h, &size)) {
            bytes.resize(static_cast<size_t>(size.QuadPart));
            DWORD got = 0;
            if (!bytes.empty() &&
                (!ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
                 got != bytes.size())) {
                bytes.clear();
            }
        }
        CloseHandle(h);
        return bytes;
    }

    std::string dir_;
};

} // namespace s2b::testing
