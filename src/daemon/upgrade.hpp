#pragma once
// The opening handshake of the daemon's WebSocket: the upgrade request, and
// the reading of the server's reply as HTTP lets a server write it (field
// names in any case, a field split over several lines, token lists, informational
// replies before the switch) while still refusing a reply that does not
// confirm this request's key.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/ws_url.hpp"

namespace kl::daemon {

// The most the server's reply heads may take, the informational ones before
// the switch included. What follows the last one belongs to the WebSocket.
inline constexpr std::size_t kReplyHeadLimit = 64 * 1024;

// A fresh key for one upgrade request: 16 random bytes in Base64.
std::string new_upgrade_key();

// The Sec-WebSocket-Accept value that confirms `key`.
std::string upgrade_accept(std::string_view key);

// The request that asks the server at `ep` to switch to the WebSocket
// protocol: only the fields the protocol needs, no subprotocol, no extension.
std::string upgrade_request(const WsEndpoint& ep, std::string_view key);

// The length of the reply head that starts `bytes`, its empty line included
// (a line ends in CR LF or in a bare LF), or nothing while that empty line
// has not arrived.
std::optional<std::size_t> reply_head_length(std::string_view bytes);

enum class UpgradeReply {
    interim,   // an informational reply (100, 102, 103 ...): the answer is still to come
    switched,  // 101 that confirms `key`: the connection now speaks WebSocket
};

// Judges one whole reply head (as `reply_head_length` measured it) to the
// upgrade request that carried `key`. kl::Error with the reason when the
// server did not switch: another status, no "Upgrade: websocket", no
// "Connection: Upgrade" token, an accept value that does not confirm `key`, a
// subprotocol or an extension chosen although none was offered, or a head
// that is not HTTP/1.1.
UpgradeReply judge_upgrade_reply(std::string_view head, std::string_view key);

}  // namespace kl::daemon
