// Records and services the agent exchanges with the backup appliance. Field ids, types, enum values
// and the gaps in them are part of the wire format: never renumber, never reuse an unused id.
// No field is optional or required; every field is always written.

namespace cpp rezeze

enum VolumeStyle { Unknown = 0, Simple = 10, Spanned = 11, Striped = 12, Mirrored = 13, Raid = 14 }
enum VolumeType { Basic = 0, Hidden = 1, System = 2, Reserved = 3, Recovery = 4, LdmMetadata = 5,
                  LdmData = 6, Backup = 7 }
enum PartitionStyle { MBR = 0, GPT = 1, RAW = 2 }
enum ClusterDiskStatus { UNKNOWN = 0, OFFLINE = 1, ONLINE = 2, ATTACHED = 3 }
enum VolumeFaultState { VolumeStateNoFaults = 0, VolumeStateNoDirectIO = 1, VolumeStateNoAccess = 2,
                        VolumeStateInMaintenance = 4 }
enum VolumeBackupState { VolumeBackupNone = 0, VolumeBackupInProgress = 1 }
enum ExclusionReason { Conflicting = 0, DefaultExcludeUsb = 1, DefaultExcludeLocalCache = 2,
                       DefaultExcludeRecovery = 3, Excluded = 4, Failed = 5, Incompatible = 6,
                       Missing = 7, NotSelected = 8, Other = 9, System = 10 }
enum Architecture { UNKNOWN = 0, X86 = 1, X86_64 = 2, ARM64 = 3 }
enum OsType { Windows = 0, Linux = 1, FreeBSD = 2, MacOS = 3, NAS = 4 }
enum TelemetryDataType { STRING = 0, BOOLEAN = 1, INTEGER = 2, FLOAT = 3, DATETIME = 4 }
enum WorkMessageType { NO_OP = 0, FULL_BACKUP = 1, PARTIAL_BACKUP = 2, PAUSED_BACKUP = 3,
                       RESUME_BACKUP = 4, NOLSN_PARTIAL_BACKUP = 5, CANCEL_BACKUP = 6 }
enum WorkItemType { NO_OP = 0, RUN_ANALYSIS_TOOL = 1, GET_REZEZE_CONFIG = 2, UPDATE_REZEZE_CONFIG = 4,
                    DELETE_AGENT = 5, MIGRATION = 6, UPDATE_NAS_CONFIG = 7, DELETE_NAS = 8 }
enum ShareType { SMB = 0, NFS = 1, FILE = 2 }
enum ApplianceFeature { SINGLE_BIN_FILE = 0, SEND_AGENT_CONFIG = 1, LAST_SNAPSHOT_NAME = 2,
                        STRIP_MICROSOFT_FROM_OS = 3, LARGE_CLUSTER_SIZES = 4, DISK_LAYOUT = 5,
                        RAZIRA_SUPPORT = 6, EXCLUDED_VOLUMES = 7, EXTENDED_BACKUPCOMPLETECHECK = 8 }
enum LocalCacheVerificationStatus { Unknown = 0, Success = 1, Fail = 2 }

struct VolumeFile {
  1: string name,
  2: i64 offset,
  3: i64 size,
  4: i64 seek,
  5: VolumeStyle style,
  6: i32 order,
  7: i32 stripeSize,
  8: VolumeType type,
  9: i32 cluster_size,
  10: string label,
  11: list<string> mountPointNames,
  12: bool isProtected,
  13: i64 systemSize,
  14: i64 systemOffset,
  15: string file_system_type,
}

struct DiskMetadata {
  1: string name,
  2: i32 index,
  3: i32 sectorSize,
  4: PartitionStyle style,
  5: bool isSystem,
  6: list<VolumeFile> files,
  7: i16 version,
  8: string bootImage,
}

struct ClusterVolume {
  1: string id,
  2: i64 offset,
  3: i32 partitionNumber,
  4: VolumeFaultState faultState,
  5: VolumeBackupState backupState,
  6: string volumeFriendlyName,
  7: string volumeName,
  8: bool enabled,
  9: i64 lastBackup,
}

struct ClusterDisk {
  1: string id,
  2: string name,
  3: ClusterDiskStatus status,
  4: i64 lastOnline,
  5: i64 lastAttached,
  6: list<ClusterVolume> volumes,
}

struct Cluster {
  1: string name,
  2: list<ClusterDisk> disks,
}

exception InvalidOperation {
  1: i32 What,
  2: string Why,
}

struct ExcludedVolume {
  1: string uuid,
  2: i64 capacity,
  3: i64 freeSpace,
  4: list<string> mountPointNames,
  5: ExclusionReason reason,
}

struct Volume {
  1: string uuid,
  2: string label,
  3: i64 capacity,
  4: string fileSystemName,
  5: bool isCompressed,
  6: bool isEncrypted,
  7: list<string> mountPointNames,
  8: bool isProtected,
  9: bool isBootable,
  10: i64 volumeStartOffset,
  11: i64 freeSpace,
  12: string systemVolumeUUID,
  13: i64 systemVolumeStartOffset,
  14: string csvId,
  15: i64 lastBackupTime,
}

struct SyncedFolder {
  1: string path,
}

struct SyncedShare {
  1: string path,
}

struct NetworkInterface {
  1: string mac,
  2: bool isDhcp,
  3: list<string> ipAddress,
}

struct TelemetryFlags {
  1: string fieldName,
  2: string value,
  3: TelemetryDataType dataType,
}

// Ids 10, 17 and 18 are retired. The defaults of 14 and 15 make their is-set flags start set.
struct ProtectedSystem {
  1: string uuid,
  2: string systemName,
  3: Architecture architecture,
  4: string osName,
  5: string version,
  6: string servicePack,
  7: i64 ramCapacity,
  8: list<Volume> volumes,
  9: list<NetworkInterface> networkInterfaces,
  11: bool isUefi,
  12: string agentVersion,
  13: bool configZirovadOn,
  14: bool bootVMCheck = false,
  15: bool configTransferDumps = false,
  16: string agentLocation,
  19: string regDataLocation,
  20: bool isVm,
  21: string vmType,
  22: list<ExcludedVolume> excludedVolumes,
  23: i32 numCpuCores,
  24: string timeZoneName,
  25: i32 timeZoneBiasMinutes,
  26: OsType os_type,
  27: string rozaEndpointId,
  28: string language,
  29: list<SyncedFolder> syncedFolders,
  30: bool isExchangeServer,
  31: string exchangeServerVersion,
  32: bool isSqlServer,
  33: string sqlServerVersion,
  34: list<TelemetryFlags> telemetryFlags,
  35: list<SyncedShare> syncedShares,
}

struct WorkMessage {
  1: WorkMessageType msgId,
  2: map<string, string> params,
}

struct VolumeTransferServer {
  1: string ipAddress,
  2: i32 port,
  3: string sessionKey,
}

// Id 2 is retired.
struct Data {
  1: string volumeId,
  3: binary data,
  4: i64 dataLen,
  5: i64 dataOffset,
  6: binary dataHash,
}

struct SNAPSHOT_NAME {
  1: string volume_uuid,
  2: string snapshot_name,
}

struct LocalCacheVerificationStats {
  1: i64 lastVerificationTime,
  2: i64 lastSuccessfulVerificationTime,
  3: LocalCacheVerificationStatus status,
  4: i64 numberOfUsedBytes,
  5: i64 numberOfMissingBytes,
  6: i64 localCacheSizeBytes,
  7: i64 localCacheStorageFreeSizePercents,
  8: i64 lastVerificationDurationSeconds,
  9: string errorMessage,
  10: string internalErrorDetails,
}

struct Punch {
  1: string volumeId,
  2: i64 offset,
  3: i64 length,
}

struct PunchElement {
  1: i64 offset,
  2: i64 length,
}

struct PunchMany {
  1: string volumeId,
  2: list<PunchElement> elements,
}

// Id 2 is retired.
struct Truncate {
  1: string volumeId,
  3: i64 length,
}

struct Get {
  1: string volumeId,
  2: i64 dataLen,
  3: i64 dataOffset,
}

// The argument of putMany and putManyCompressed. It must stay a struct on the wire (type 12), so the
// list is wrapped rather than passed bare.
struct DataList {
  1: list<Data> items,
}

// A management work item the appliance hands out, and the result the management service reports.
struct WORK_ITEM {
  1: WorkItemType job_type,
  2: string job_uuid,
  3: map<string, string> params,
}

struct WORK_ITEM_RESULT {
  1: WorkItemType job_type,
  2: string job_uuid,
  3: map<string, string> params,
  4: i32 result_code,
  5: map<string, string> result_params,
  6: i64 stream_length,
  7: binary stream_data,
  8: string report,
  9: string info_msg,
}

// Parameters are declared in call order with their wire ids; the wire carries them by ascending id.
service BackupManager {
  string getUuid() throws (1: InvalidOperation ouch),
  bool isRegistered(2: string perm, 1: string uuid) throws (1: InvalidOperation ouch),
  string getDeviceEncryptionPassphrase(2: string perm, 1: string uuid),
  string registerProtectedSystem(4: string reg, 1: ProtectedSystem system, 2: string username,
                                 3: string password) throws (1: InvalidOperation ouch),
  bool updateProtectedSystem(2: string perm, 1: ProtectedSystem system) throws (1: InvalidOperation ouch),
  ProtectedSystem getProtectedSystem(2: string perm, 1: string uuid) throws (1: InvalidOperation ouch),
  bool checkin(2: string perm, 1: string uuid) throws (1: InvalidOperation ouch),
  VolumeTransferServer startBackup(2: string perm, 1: string uuid),
  bool backupCompleteCheck(2: string perm, 1: string uuid),
  bool backupComplete(4: string perm, 1: string uuid, 2: bool status, 3: string reason),
  WorkMessage getPendingJob(2: string perm, 1: string uuid),
  void percentageComplete(3: string perm, 1: string uuid, 2: i32 percentageCompleted),
  string ping(1: string pingmsg),
  string getLastSnapshotName(2: string perm, 1: string uuid),
  list<SNAPSHOT_NAME> getLastSnapshotNames(2: string perm, 1: string uuid),
  string setLastSnapshotNames(3: string perm, 1: string uuid, 2: list<Volume> volumes),
  bool applianceCanVirtualize(),
  void sendVolumeAlerts(5: string perm, 1: string uuid, 2: list<string> missing, 3: list<string> failed,
                        6: list<string> conflicting, 4: bool backupComplete),
  Cluster getClusterInfo(2: string perm, 1: string uuid),
  void setClusterInfo(3: string perm, 1: string uuid, 2: Cluster clusterInfo),
  bool canTransferDumps(),
  map<i32, i32> getApplianceFeatures(),
  bool backupComplete2(5: string perm, 1: string uuid, 2: bool status, 3: string reason, 4: bool rollback),
  void sendAgentConfiguration(3: string perm, 1: string uuid, 2: map<string, string> config,
                              4: string config_str),
  void sendDiskMetadata(3: string perm, 1: string uuid, 2: list<DiskMetadata> meta),
  string getParamsJSON(2: string perm, 1: string uuid),
  void sendLocalCacheVerificationStats(2: string perm, 1: string uuid,
                                       3: LocalCacheVerificationStats local_cache_verification_stats),
}

// put and putCompressed answer false when the block was accepted.
service BackupAgent {
  list<string> getCompressionMethods() throws (1: InvalidOperation ouch),
  bool put(1: Data volumeData) throws (1: InvalidOperation ouch),
  bool testPut(1: Data testPutData) throws (1: InvalidOperation ouch),
  Data testGet(1: Get testGetData) throws (1: InvalidOperation ouch),
  bool putCompressed(1: Data volumeData, 2: string algorithm, 3: i32 level)
      throws (1: InvalidOperation ouch),
  bool putMany(1: DataList volumeDataList) throws (1: InvalidOperation ouch),
  bool putManyCompressed(1: DataList volumeDataList, 2: string method, 3: i32 level)
      throws (1: InvalidOperation ouch),
  bool punch(1: Punch punch) throws (1: InvalidOperation ouch),
  bool punchMany(1: PunchMany punch) throws (1: InvalidOperation ouch),
  bool truncate(1: Truncate trunc) throws (1: InvalidOperation ouch),
  bool flush(1: string volumeId) throws (1: InvalidOperation ouch),
  Data get(1: Get params, 2: bool allow_dirty) throws (1: InvalidOperation ouch),
  Data getCompressed(1: Get params, 2: string method, 3: i32 level, 4: bool allow_dirty)
      throws (1: InvalidOperation ouch),
  bool authorize(1: string perm) throws (1: InvalidOperation ouch),
  string authorizeV2(1: string perm) throws (1: InvalidOperation ouch),
  bool check(),
}

// The appliance's management service. No method of the system calls get_transfer_server_info.
service EndpointManager {
  string ping(1: string pingmsg),
  list<WORK_ITEM> get_work_items(2: string perm, 1: string uuid) throws (1: InvalidOperation ouch),
  bool complete_work_item(3: string perm, 1: string job_uuid, 2: WORK_ITEM_RESULT result)
      throws (1: InvalidOperation ouch),
  VolumeTransferServer get_transfer_server_info(2: string perm, 1: string uuid),
}
