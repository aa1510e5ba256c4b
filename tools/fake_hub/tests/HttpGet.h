#pragma once

#include <map>
#include <string>
#include <vector>

namespace fakehubtest {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    bool complete = true; // false when the transfer ended early

    std::string header(const std::string& name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One plain request (no redirects followed), as a client of the fake Hub would send it.
Reply request(const std::string& method, const std::string& url,
              const std::vector<std::string>& headers = {});

} // namespace fakehubtest
