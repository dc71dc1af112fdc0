#pragma once
// What the server settles at start beyond its command line: the open-file limit that bounds
// how many links it can hold, and the naming of the database in start-up failures.
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "hv/error.hpp"

namespace hv::server {

// Raises the soft limit on open files to the hard one (every link is a descriptor); the
// soft limit in force afterwards. When raising fails the old limit stays.
std::uint64_t raise_open_file_limit();

// How many more links the process can hold under `open_file_limit`: what is left after the
// descriptors open now and a few kept for the database's own files.
std::uint64_t link_capacity(std::uint64_t open_file_limit);

// True when peers on other PCs can reach the listener: passwords and tickets would cross the
// network in plain text unless a TLS front stands before the server.
bool reachable_from_other_pcs(const boost::asio::ip::tcp::endpoint& listen);

// A start-up failure of the database with the file named, unless its text names the file or
// its folder already.
Error naming_database(Error error, const std::filesystem::path& db);

template <class T>
Result<T> naming_database(Result<T> result, const std::filesystem::path& db) {
    if (!result) return std::unexpected(naming_database(std::move(result).error(), db));
    return result;
}

}  // namespace hv::server
