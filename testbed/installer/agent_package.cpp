/*
 * Makes installer packages by writing a source and a payload file and running outside tools on
 * them, then signs or alters the results. The usual order is build, sign, forge: forging after
 * signing breaks the digest, while signing after forging would cover the changed digit. Nothing is
 * kept between calls but the files on disk.
 */
#include "agent_package.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testbed/files/whole_file.h"
#include "testbed/process/run_command.h"

namespace testbed {

namespace {

void Run(const std::vector<std::string>& argv) {
  const CommandResult result = RunProgram(argv);
  // Both output streams go into the message, so the tool's own explanation reaches the test's
  // failure text.
  if (result.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + result.out + result.err);
}

}  // namespace

std::filesystem::path BuildAgentPackage(const std::filesystem::path& dir, const std::string& name,
                                        std::uint64_t buildStamp, const std::string& payload) {
  std::filesystem::create_directories(dir);
  // For the name "a.msi" this gives "a.msi.payload" and "a.msi.wxs". The source refers to the
  // payload by its bare file name, so the two must stay in one folder.
  const std::filesystem::path payloadFile = dir / (name + ".payload");
  const std::filesystem::path source = dir / (name + ".wxs");
  const std::filesystem::path package = dir / name;
  WriteAll(payloadFile, payload);
  std::ostringstream wxs;
  wxs << R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Voduzo Agent" Language="1033" Version="1.0.0" Manufacturer="Voduzo"
           UpgradeCode="6e5b7a4e-3c1d-4f0a-9b9e-2a4f5d6c7b8a">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Property Id="BUILD_STAMP" Value=")" << buildStamp << R"("/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Component Id="Payload" Guid="1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9">
        <File Id="PayloadFile" Name=")" << kPackagePayloadName << R"(" Source=")" << payloadFile.filename().string()
      << R"(" KeyPath="yes"/>
      </Component>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
)";
  WriteAll(source, wxs.str());
  Run({"wixl", "-o", package.string(), source.string()});
  return package;
}

void SignPackage(const std::filesystem::path& in, const std::filesystem::path& out, const TestKeyCert& signer) {
  const std::filesystem::path cert = out.string() + ".signer.pem";
  const std::filesystem::path key = out.string() + ".signer.key";
  signer.Write(cert, key);
  // Removes an earlier result before the tool runs; `in` and `out` must therefore be different
  // files.
  std::filesystem::remove(out);
  Run({"osslsigncode", "sign", "-certs", cert.string(), "-key", key.string(), "-in", in.string(), "-out", out.string()});
}

void ForgeBuildStampDigit(const std::filesystem::path& package, std::uint64_t buildStamp) {
  std::string bytes = ReadAll(package);
  const std::string text = std::to_string(buildStamp);
  // Takes the first match in the whole file, so the stamp should be long enough not to occur
  // elsewhere by chance.
  const std::size_t at = bytes.find(text);
  if (at == std::string::npos) throw std::runtime_error("no build stamp in " + package.string());
  char& last = bytes[at + text.size() - 1];
  // Changes one byte and keeps the length, so nothing else in the package moves: 1234 becomes
  // 1235, and 1239 becomes 1238.
  last = last == '9' ? '8' : static_cast<char>(last + 1);
  WriteAll(package, bytes);
}

}  // namespace testbed
