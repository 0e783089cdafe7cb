// Ready machine profiles for the system information tests.
#pragma once

// Describes one complete server as JSON, so that tests can start from a machine where each source
// has an answer. Related facts must be changed together: build 17763 appears in the version data
// and the registry, product_type 2 goes with DomainRole 5, and the selected volume starts at
// 105906176, the layout's systemStartOffset. "Reset Helper" with ResetTool.exe is a deliberate
// near miss for the vendor ESET beside the real Sophos entry. Backslashes are doubled for JSON, as
// the raw literal passes them on unchanged. The sizes are bytes: 17179869184 is 16 GiB,
// 107374182400 is 100 GiB.
inline constexpr char kServer2019DomainController[] = R"({
  "computer_name": "dc01.corp.example", "memory_bytes": 17179869184, "cpu_cores": 8, "time_zone_bias": -60,
  "ui_language": {"language": "de", "country": "DE"}, "firmware": "uefi", "cpu": {"native_machine": 34404, "processor_architecture": 9},
  "os": {"major": 10, "minor": 0, "build": 17763, "product_type": 2, "product_info": 7},
  "registry": {
    "32": {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {"ProductName": "Windows Server 2019 Standard",
             "EditionId": "ServerStandard", "CurrentBuildNumber": "17763", "ReleaseId": "1809"},
           "SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation": {"TimeZoneKeyName": "W. Europe Standard Time",
             "StandardName": "@tzres.dll,-321"},
           "SOFTWARE\\RUVAzezevev": {"endpointid": "ep-public", "privateendpointid": "ep-private"}},
    "64": {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Sophos": {"DisplayName": "Sophos Endpoint Agent"},
           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool": {"DisplayName": "Reset Helper",
             "UninstallString": "C:\\Tools\\ResetTool.exe"},
           "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL": {"MSSQLSERVER": "MSSQL15.MSSQLSERVER"},
           "SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQLSERVER\\MSSQLServer\\CurrentVersion": {"CurrentVersion": "15.0.2000.5"}}},
  "wmi": {"ROOT\\CIMV2": {"queries": {
    "SELECT * FROM Win32_ComputerSystem": [{"Model": "PowerEdge R740", "Manufacturer": "Dell Inc."}],
    "SELECT DomainRole FROM Win32_ComputerSystem": [{"DomainRole": 5}],
    "SELECT * FROM Win32_ServerFeature WHERE Name = 'Remote Desktop Services'": [{"Name": "Remote Desktop Services"}],
    "SELECT * FROM Win32_OptionalFeature WHERE Name LIKE '%Microsoft-Hyper-V-Management%'": [{"InstallState": 2}]}}},
  "network": {"adapters": [
    {"if_type": 6, "mac": "00:1a:2b:3c:4d:5e", "addresses": ["10.0.0.10", "fe80::10", "10.0.0.11"]},
    {"if_type": 24, "addresses": ["127.0.0.1"]}]},
  "volumes": {"\\\\?\\Volume{cccc}\\": ["C:\\"]},
  "volume_selection": {
    "selected": [{"uuid": "\\\\?\\Volume{cccc}", "label": "System", "capacity": 107374182400, "fileSystemName": "NTFS",
                  "mountPointNames": ["C:\\"], "isBootable": true, "volumeStartOffset": 105906176}],
    "file_systems": ["NTFS", "exFAT"], "os_fs": "NTFS",
    "layout": {"kind": 1, "bootVolumeName": "\\\\?\\Volume{b}", "bootDevice": "\\Device\\HarddiskVolume3",
               "bootStartOffset": 1048576, "systemVolumeName": "\\\\?\\Volume{s}",
               "systemDevice": "\\Device\\HarddiskVolume1", "systemStartOffset": 105906176, "isUefi": true}}
})";
