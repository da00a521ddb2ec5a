// Unix stream sockets at a path, for the raw baselines that connect.
#pragma once

#include <string>

namespace bench {

int listenAt(const std::string& path);   // bound and listening; throws on failure
int connectTo(const std::string& path);  // connected; -1 on failure

}  // namespace bench
