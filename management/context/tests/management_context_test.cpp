#include "management/context/management_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/config/config_file.h"
#include "testbed/files/whole_file.h"
#include "testbed/log_capture/log_capture.h"
#include "winsim/files/faulty_file_system.h"

namespace {

using namespace std::chrono_literals;

rezeze::WORK_ITEM Item(const std::string& uuid, rezeze::WorkItemType::type type = rezeze::WorkItemType::NO_OP) {
  rezeze::WORK_ITEM item;
  item.job_type = type;
  item.job_uuid = uuid;
  item.params = {{"k", uuid}};
  return item;
}

bool IsSet(const std::optional<winsim::Event>& event) { return event && event->Wait(0) == winsim::kWaitObject0; }

class ManagementContextTest : public ::testing::Test {
 protected:
  void WriteConfig(const std::string& rezeze, const char* permId = nullptr) {
    testbed::WriteAll(log_.folder() / "rezeze.cfg", rezeze);
    std::filesystem::remove(log_.folder() / "permid.cfg");
    if (permId) testbed::WriteAll(log_.folder() / "permid.cfg", std::string("PERMID=") + permId + "\n");
  }

  testbed::LogCapture log_{kChannelManagement};
};

// An item is known from queueing until the appliance confirmed its result: queued once, handed out
// as a copy, and queued again only after it was forgotten. The events follow the containers.
TEST_F(ManagementContextTest, ItemsAreKnownUntilForgottenAndEventsFollowTheLists) {
  ManagementContext context;
  const std::optional<winsim::Event> queued = context.GetQueueEvent(), completed = context.GetCompletedEvent();
  EXPECT_FALSE(IsSet(queued));
  EXPECT_EQ(context.PopWorkItem(), nullptr);

  EXPECT_TRUE(context.QueueWorkItem(Item("a", rezeze::WorkItemType::UPDATE_REZEZE_CONFIG)));
  EXPECT_TRUE(context.QueueWorkItem(Item("b")));
  EXPECT_FALSE(context.QueueWorkItem(Item("a")));  // known: dropped
  EXPECT_TRUE(IsSet(queued));

  std::unique_ptr<WorkItem> first = context.PopWorkItem();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->job_uuid, "a");
  EXPECT_EQ(first->job_type, rezeze::WorkItemType::UPDATE_REZEZE_CONFIG);  // the first one queued stays
  EXPECT_TRUE(IsSet(queued));
  EXPECT_EQ(context.PopWorkItem()->job_uuid, "b");
  EXPECT_FALSE(IsSet(queued));
  EXPECT_EQ(context.PopWorkItem(), nullptr);  // one entry each: the duplicate never queued

  EXPECT_FALSE(context.QueueWorkItem(Item("a")));  // handed out, still known
  auto result = std::make_unique<WorkItemCompleted>(*first);
  EXPECT_EQ(result->job_uuid, "a");
  EXPECT_EQ(result->params, first->params);
  EXPECT_EQ(result->result_code, 0);
  EXPECT_TRUE(result->report.empty() && result->info_msg.empty() && result->stream_data.empty());
  EXPECT_TRUE(context.PostCompleted(std::move(result)));
  EXPECT_TRUE(context.PostCompleted(std::make_unique<WorkItemCompleted>(Item("b"))));
  EXPECT_TRUE(IsSet(completed));

  std::unique_ptr<WorkItemCompleted> oldest = context.PeekCompleted();
  ASSERT_NE(oldest, nullptr);
  EXPECT_EQ(oldest->job_uuid, "a");
  EXPECT_EQ(context.PeekCompleted()->job_uuid, "a");  // reading leaves it first
  EXPECT_TRUE(context.ForgetWorkItem(*oldest));
  EXPECT_FALSE(context.ForgetWorkItem(*oldest));
  EXPECT_TRUE(context.RemoveCompleted());
  EXPECT_TRUE(IsSet(completed));
  EXPECT_EQ(context.PeekCompleted()->job_uuid, "b");
  EXPECT_TRUE(context.RemoveCompleted());
  EXPECT_FALSE(IsSet(completed));
  EXPECT_FALSE(context.RemoveCompleted());

  EXPECT_TRUE(context.QueueWorkItem(Item("a")));  // forgotten: the appliance may hand it out again
  EXPECT_FALSE(context.QueueWorkItem(Item("b")));  // never confirmed: still known
}

// Another thread holds a mutex past the (shortened) limit: the operations under it do nothing and
// report failure, the settings included, while the other parts go on.
TEST_F(ManagementContextTest, AMutexHeldPastTheLimitMakesItsOperationsFail) {
  WriteConfig("SERVER=127.0.0.1\nPORT=9079\nGUID=g\n");
  ManagementContext context({.mutexWaitMs = 50});
  ASSERT_TRUE(context.GetApplianceSettings());
  for (ManagementContext::Part part : {ManagementContext::Part::kContext, ManagementContext::Part::kQueue,
                                       ManagementContext::Part::kCompleted, ManagementContext::Part::kThreads}) {
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      const winsim::NamedMutex& mutex = context.MutexForTesting(part);
      mutex.Lock(winsim::kInfinite);
      held = true;
      while (!release) std::this_thread::sleep_for(1ms);
      mutex.Unlock();
    });
    while (!held) std::this_thread::sleep_for(1ms);
    const bool context_ = part == ManagementContext::Part::kContext, queue = part == ManagementContext::Part::kQueue,
               completed = part == ManagementContext::Part::kCompleted,
               threads = part == ManagementContext::Part::kThreads;
    EXPECT_EQ(context.GetApplianceSettings().has_value(), !context_);
    EXPECT_EQ(context.GetStopEvent().has_value(), !context_);
    EXPECT_EQ(context.GetGuidText(), context_ ? "" : "g");
    std::string name = "x";
    name += std::to_string(static_cast<int>(part));
    EXPECT_EQ(context.QueueWorkItem(Item(name)), !queue);
    EXPECT_EQ(context.GetQueueEvent().has_value(), !queue);
    EXPECT_EQ(context.PostCompleted(std::make_unique<WorkItemCompleted>(Item("y"))), !completed);
    EXPECT_EQ(context.GetCompletedEvent().has_value(), !completed);
    EXPECT_EQ(context.RegisterThread(winsim::ThreadHandle::Current()), !threads);
    EXPECT_EQ(context.ThreadCount().has_value(), !threads);
    release = true;
    holder.join();
  }
}

struct ReloadCase {
  const char* name;
  const char* rezeze;  // nullptr: the file cannot be read
  const char* permId;  // nullptr: no permid.cfg
  ApplianceSettings settings;
  const char* guid;
};

// Each row reloads over the settings of a complete appliance configuration; rows that are not
// complete leave those settings and the loaded flag as they were.
TEST_F(ManagementContextTest, ReloadTakesOnlyACompleteReadableConfiguration) {
  const ApplianceSettings before{"127.0.0.1", 9079, true, ""};
  const ReloadCase cases[] = {
      {"appliance mode, any port number", "SERVER=appliance.test\nPORT=1234\nGUID=g-2\n", nullptr,
       {"appliance.test", 9079, true, ""}, "g-2"},
      {"direct-to-cloud with its PERMID", "SERVER=vault.test\nPORT=9090\nGUID=g-3\nUSE_SELF_SIGNED=false\n", "p-3",
       {"vault.test", 9079, false, "p-3"}, "g-3"},
      {"direct-to-cloud without a PERMID", "SERVER=vault.test\nPORT=9090\nGUID=g-4\nREGID=r\n", nullptr, before, "g-1"},
      {"no GUID", "SERVER=other.test\nPORT=9079\n", nullptr, before, "g-1"},
      {"an unreadable file", nullptr, nullptr, before, "g-1"},
  };
  for (const ReloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("SERVER=127.0.0.1\nPORT=9079\nGUID=g-1\n");
    ManagementContext context;
    ASSERT_TRUE(context.loaded());

    winsim::FaultyFileSystem faulty;
    std::optional<winsim::ScopedFileSystem> seam;
    if (c.rezeze) {
      WriteConfig(c.rezeze, c.permId);
    } else {
      WriteConfig("SERVER=other.test\nPORT=9079\nGUID=g-6\n");
      faulty.FailEvery(winsim::FileCall::readAt, EIO, "rezeze.cfg");
      seam.emplace(faulty);
    }
    context.ReloadConfiguration();
    CConfigFile::ReleaseAll();  // descriptors opened through the seam close while it lives
    seam.reset();
    const ApplianceSettings settings = *context.GetApplianceSettings();
    EXPECT_EQ(settings.server, c.settings.server);
    EXPECT_EQ(settings.port, c.settings.port);
    EXPECT_EQ(settings.useSelfSigned, c.settings.useSelfSigned);
    EXPECT_EQ(settings.permId, c.settings.permId);
    EXPECT_EQ(context.GetGuidText(), c.guid);
    EXPECT_EQ(context.GetGuid(), std::wstring(c.guid, c.guid + std::strlen(c.guid)));
  }

  // Never complete: not loaded, and the defaults stay.
  WriteConfig("SERVER=vault.test\nPORT=9090\nGUID=g\nREGID=r\n");
  ManagementContext incomplete;
  EXPECT_FALSE(incomplete.loaded());
  EXPECT_EQ(incomplete.GetApplianceSettings()->server, "0.0.0.0");
  EXPECT_EQ(incomplete.GetApplianceSettings()->port, 0);
  // A PORT that is no number is still set: loaded, with the port left as it was.
  WriteConfig("SERVER=appliance.test\nPORT=abc\nGUID=g\n");
  incomplete.ReloadConfiguration();
  EXPECT_TRUE(incomplete.loaded());
  EXPECT_EQ(incomplete.GetApplianceSettings()->server, "appliance.test");
  EXPECT_EQ(incomplete.GetApplianceSettings()->port, 0);
}

TEST_F(ManagementContextTest, TheThreadRegistryCountsRunningThreads) {
  ManagementContext context;
  const winsim::ThreadHandle self = winsim::ThreadHandle::Current();
  winsim::ThreadHandle other;
  std::thread([&] { other = winsim::ThreadHandle::Current(); }).join();
  EXPECT_EQ(context.ThreadCount(), 0u);
  EXPECT_TRUE(context.RegisterThread(self));
  EXPECT_TRUE(context.RegisterThread(other));
  EXPECT_TRUE(context.RegisterThread(winsim::ThreadHandle::Current()));  // the same thread once
  EXPECT_EQ(context.ThreadCount(), 2u);
  EXPECT_TRUE(context.UnregisterThread(other));
  EXPECT_FALSE(context.UnregisterThread(other));
  EXPECT_EQ(context.ThreadCount(), 1u);
  EXPECT_FALSE(context.RegisterThread(winsim::ThreadHandle()));
}

TEST_F(ManagementContextTest, TheProcessInstanceIsSharedUntilDestroyed) {
  std::shared_ptr<ManagementContext> first = ManagementContext::GetInstance();
  EXPECT_EQ(ManagementContext::GetInstance(), first);
  ManagementContext::DestroyInstance();
  EXPECT_NE(ManagementContext::GetInstance(), first);  // the holder's copy lives on beside the new one
  ManagementContext::DestroyInstance();
}

}  // namespace
