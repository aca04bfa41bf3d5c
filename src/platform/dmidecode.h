// DMI: runs dmidecode and parses its text report into records.
//
// A DMI value is used by one query at a time (not thread-safe); make one per
// query. The parser is a pure function and may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "proc/runner.h"

namespace kestrova::platform {

// One dmidecode section: every property line as key -> value, plus
// "DMIType" (type number), "DMISize" (byte count) and "DMIName" (the title
// line). A list property (a "\tName:" line followed by "\t\titem" lines) holds
// its items joined by two tabs.
using Record = std::map<std::string, std::string>;

// Handle ("0x0400") -> the records of that handle, in report order.
using DmiData = std::map<std::string, std::vector<Record>>;

// Parses a dmidecode report. Fails with "unable to parse 'dmidecode' output"
// (Errc::kInvalid) when no section yields a record.
Result<DmiData> ParseDmidecodeOutput(std::string_view output);

class DMI {
 public:
  // `search_dirs`: where FindBin looks, in order.
  DMI(std::shared_ptr<proc::Runner> runner,
      std::vector<std::string> search_dirs);

  DmiData Data;
  std::string Binary = "dmidecode";

  // FindBin(Binary), ExecDmidecode, ParseDmidecode; the first failure.
  Status Run();

  // The first search directory holding `program` as a non-directory. Fails
  // with "Unable to find the '<program>' binary" (Errc::kNotFound).
  Result<std::string> FindBin(const std::string& program) const;

  // Runs `bin` without arguments; returns its standard output. Fails with the
  // run error (start failure, "exit status N").
  Result<std::string> ExecDmidecode(const std::string& bin);

  // Parses `output` into Data (replacing it); fails as ParseDmidecodeOutput.
  Status ParseDmidecode(std::string_view output);

  // Every record whose `key` equals `value`. Fails with "DMI data is empty;
  // make sure to .Run() first" when Data holds no record.
  Result<std::vector<Record>> GenericSearchBy(const std::string& key,
                                              const std::string& value) const;
  // GenericSearchBy("DMIName", name).
  Result<std::vector<Record>> SearchByName(const std::string& name) const;

 private:
  std::shared_ptr<proc::Runner> runner_;
  std::vector<std::string> search_dirs_;
};

}  // namespace kestrova::platform
