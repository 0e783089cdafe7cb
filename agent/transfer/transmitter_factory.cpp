/*
 * Makes one volume's transmitter by unpacking the request into the constructor of
 * AsyncVolumeTransmitter; systemInfo is dereferenced and must not be null, and the request's own
 * hold on it ends here.
 */
#include "agent/transfer/transmitter_factory.h"

#include "agent/transfer/volume_transmitter.h"

std::shared_ptr<ITransmitter> VolumeTransmitterFactory::MakeTransmitter(TransmitterRequest request) {
  return std::make_shared<AsyncVolumeTransmitter>(
      request.port, std::move(request.systemGuid), request.volume, std::move(request.snapshots),
      std::move(request.writerHelper), request.previousSnapshotName, request.flags, std::move(request.ignorePatterns),
      request.fullMBps, request.incrementalMBps, *request.systemInfo, std::move(request.localCache));
}
