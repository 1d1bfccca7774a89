#pragma once
// Which processes of a process group are still alive, read from /proc (Linux), for tests that check
// that a killed process tree is really gone.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halvorn::testing {

// Live members of a process group; zombies waiting for a reaper do not count.
inline std::vector<int> live_members_of_group(int group) {
    std::vector<int> members;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid pgrp ...": comm may hold spaces, so read after its closing parenthesis.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        int parent = 0, process_group = 0;
        fields >> state >> parent >> process_group;
        if (process_group == group && state != 'Z' && state != 'X') members.push_back(std::stoi(name));
    }
    return members;
}

// The members still alive after a short wait (signals are delivered asynchronously).
inline std::vector<int> survivors_of_group(int group) {
    auto members = live_members_of_group(group);
    for (int attempt = 0; attempt < 100 && !members.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        members = live_members_of_group(group);
    }
    return members;
}

}  // namespace halvorn::testing
