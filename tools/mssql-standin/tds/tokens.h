// Response tokens (login acknowledgement, environment changes, messages,
// result sets, DONE family, return status/values).
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"
#include "tds/result_shapes.h"
#include "tds/types.h"
#include "tds/wire.h"

namespace standin::tds {

// Values combine into one status word with bitwise or. kDoneFinal is zero, so it cannot be tested
// as a bit: it means that kDoneMore is absent.
enum DoneStatus : std::uint16_t {
  kDoneFinal = 0x0000,
  kDoneMore = 0x0001,
  kDoneError = 0x0002,
  kDoneCount = 0x0010,
  kDoneAttention = 0x0020,
};

enum DoneToken : std::uint8_t {
  kDone = 0xFD,
  kDoneProc = 0xFE,
  kDoneInProc = 0xFF,
};

class TokenWriter {
 public:
  explicit TokenWriter(std::uint32_t version) : version_(version) {}

  void EnvChange(std::uint8_t type, const std::string& new_value, const std::string& old_value);
  void EnvChangeBytes(std::uint8_t type, const Bytes& new_value, const Bytes& old_value);
  void Message(bool error, int number, int state, int severity, const std::string& text,
               const std::string& server, const std::string& procedure = "", int line = 1);
  // Severity decides the kind of message: 10 and below goes out as information, 11 and above as an
  // error. Procedure and line fall back to the defaults of Message.
  void Error(const ServerError& e) {
    Message(e.severity > 10, e.number, e.state, e.severity, e.message, server_);
  }
  void LoginAck(const std::string& program);
  void Done(std::uint8_t token, std::uint16_t status, std::uint16_t command, std::int64_t rows);
  void ColMetadata(const std::vector<Column>& columns, const std::vector<WireType>& types);
  void Row(const std::vector<WireType>& types, const std::vector<Cell>& row);
  void ReturnStatus(std::int32_t value);
  void ReturnValue(std::uint16_t ordinal, const std::string& name, const WireType& type,
                   const Cell& value);

  // A whole result set: metadata and rows.
  void ResultSet(const standin::ResultSet& rs);

  void set_server(std::string name) { server_ = std::move(name); }
  // The connection's result shapes; without them every result set resolves
  // its column types anew.
  void set_shapes(ResultShapes* shapes) { shapes_ = shapes; }
  std::uint32_t version() const { return version_; }
  // Hands out the same buffer that Take and size work on, so bytes written here land among the
  // tokens in call order.
  Writer& out() { return w_; }
  Bytes Take() { return w_.Take(); }
  std::size_t size() const { return w_.size(); }

 private:
  std::uint32_t version_;
  std::string server_ = "standin";
  // Held as a plain pointer that this class declares no destructor to free, so the shapes must
  // outlive their use here. Null is the initial state and means that no shapes are shared.
  ResultShapes* shapes_ = nullptr;
  Writer w_;
};

}  // namespace standin::tds
