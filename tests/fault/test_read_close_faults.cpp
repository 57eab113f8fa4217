// Reads and closes of the disk that go wrong: a failed read of the reserve bytes during the probe
// fails the update (the 4 KiB there are never replaced by zeros), and a close of the written disk
// that reports an error fails install, update and clean. The faults come from the preload library.
#include "fault_harness.h"

using namespace tarn_fault;

namespace {

const uint64_t kDisk = 96 * kMiB;
const uint64_t kReserveOffset = 0xFF000;

class ReadCloseFaults : public FaultFixture {
protected:
    ReadCloseFaults() { watch_bystander_ = false; }
    void SetUp() override
    {
        FaultFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(tarn_test::make_sparse_file(dir_.file("disk.img"), kDisk));
        loop_ = std::make_unique<LoopDevice>(dir_.file("disk.img"));
        ASSERT_TRUE(loop_->ok());
    }
    // An installed disk with another tool's bytes in the reserve area.
    void install(int gpt)
    {
        ASSERT_EQ(run_engine(*loop_, install_request(loop_->name(), gpt, 1, 1), nullptr, dir_).status, 0)
            << engine_log(dir_);
        std::string bytes(4096, 'R');
        ASSERT_EQ(tarn_test::run("printf '" + bytes + "' | dd of=" + loop_->path() +
                                 " bs=4096 seek=" + std::to_string(kReserveOffset / 4096) + " conv=notrunc status=none"),
                  0);
    }
    std::unique_ptr<LoopDevice> loop_;
};

} // namespace

TEST_F(ReadCloseFaults, FailedReserveReadFailsTheUpdate)
{
    for (int gpt : {0, 1}) {
        SCOPED_TRACE(gpt ? "GPT" : "MBR");
        install(gpt);
        std::string before = range_sha256(loop_->path(), 0, kDisk);
        fault_plan fault;
        fault.call = "pread";
        fault.nth = 1;
        fault.persist = true;
        child_run r = run_engine(*loop_, update_request(loop_->name(), 1), &fault, dir_, -1,
                                 {"TARN_FAULT_OFFSET=" + std::to_string(kReserveOffset)});
        EXPECT_EQ(r.status, 1) << r.output << engine_log(dir_);
        EXPECT_GE(r.faults, 1) << "the reserve bytes were never read";
        EXPECT_NE(engine_log(dir_).find("could not be read when it was probed; nothing is written"), std::string::npos)
            << engine_log(dir_);
        EXPECT_EQ(range_sha256(loop_->path(), 0, kDisk), before);
    }
}

TEST_F(ReadCloseFaults, FailedCloseAfterTheWritesFailsTheJob)
{
    install(1);
    fault_plan fault;
    fault.call = "close";
    fault.nth = 1;
    fault.persist = true;
    for (const std::string &request : {update_request(loop_->name(), 0), install_request(loop_->name(), 1, 1, 1),
                                       clean_request(loop_->name())}) {
        SCOPED_TRACE(request);
        child_run r = run_engine(*loop_, request, &fault, dir_);
        EXPECT_EQ(r.status, 1) << r.output << engine_log(dir_);
        EXPECT_NE(engine_log(dir_).find("failed to close " + loop_->path() + " err:5\n"), std::string::npos)
            << engine_log(dir_);
    }
}
