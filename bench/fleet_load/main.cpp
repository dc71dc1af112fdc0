// fleet-load: drives a real hv-server over loopback with simulated kiosks and operators that
// speak the real protocol, and prints one table of figures.
//
// The server runs as a child process pinned to part of the machine's cores and the kiosks and
// operators run on the rest. The raw verify rate is measured on the server's cores while the
// server idles, so "handshakes per second against the raw P-256 verify rate" compares like
// with like.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bare_peer.hpp"
#include "common.hpp"

using hv::bench::fleet::Options;
using hv::bench::fleet::run;

int main(int argc, char** argv) {
    CLI::App app{"fleet-load: 실제 hv-server 에 키오스크와 운영자 부하를 걸고 수치를 보인다"};
    Options opt;
    opt.server_bin = HV_SERVER_BIN;
    app.add_option("--kiosks", opt.kiosks, "키오스크 수")->check(CLI::Range(1, 60000))->capture_default_str();
    app.add_option("--report-interval", opt.report_interval_s, "보고 간격(초)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--operators", opt.operators, "운영자 수")->check(CLI::Range(1, 64))->capture_default_str();
    app.add_option("--duration", opt.duration_s, "보고와 명령 중계를 재는 시간(초)")
        ->check(CLI::Range(1.0, 3600.0))
        ->capture_default_str();
    app.add_option("--via-waiting-list", opt.via_waiting_list, "대기 목록으로 승인할 키오스크 수")
        ->check(CLI::Range(0, 50))
        ->capture_default_str();
    app.add_option("--approved", opt.approved, "서버가 시작하기 전에 데이터베이스에 승인해 둘 장치 수")
        ->check(CLI::Range(0, 200000))
        ->capture_default_str();
    app.add_option("--commands", opt.commands, "운영자마다 보낼 명령 수")
        ->check(CLI::Range(0, 100000))
        ->capture_default_str();
    app.add_option("--parallel", opt.parallel, "한꺼번에 진행할 핸드셰이크 수")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();
    app.add_option("--server-cores", opt.server_cores, "서버에 줄 코어 수 (0: 전체의 2/5)")
        ->check(CLI::Range(0, 1024))
        ->capture_default_str();
    app.add_flag("--poll,!--no-poll", opt.poll, "부하 쪽 스레드가 잠들지 않고 계속 살핀다")->capture_default_str();
    app.add_option("--server-bin", opt.server_bin, "hv-server 실행 파일")->capture_default_str();
    app.add_option("--server-prefix", opt.server_prefix, "hv-server 를 감싸 실행할 명령 (예: perf record -g --)")
        ->delimiter(' ');
    app.add_option("--hvk", opt.hvk_bin, "이 hvk 의 status 를 맨 클라이언트와 견준다 (예: build/release/apps/hvk/hvk)");
    app.add_option("--hvk-runs", opt.hvk_runs, "hvk 와 맨 클라이언트를 잴 횟수")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    app.add_option("--snapshots", opt.snapshots, "양쪽에서 잴 함대 요청 수 (가운데 값)")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    app.add_flag("--reference,!--no-reference", opt.reference, "실제 실행 뒤 같은 코어에서 맨 Beast 짝과 견준다")
        ->capture_default_str();
    app.add_option("--verify-secs", opt.verify_secs, "원시 서명 확인을 한 번 잴 시간(초, 세 번의 가운데 값)")
        ->check(CLI::Range(0.1, 60.0))
        ->capture_default_str();
    app.add_option("--hold", opt.hold_s, "모든 키오스크가 보고하는 채로 두고 30초마다 메모리를 잴 시간(초)")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    app.add_option("--leave-wait", opt.leave_wait_s, "키오스크가 모두 떠난 뒤 메모리를 잴 때까지(초)")
        ->check(CLI::Range(0.0, 3600.0))
        ->capture_default_str();
    // The reference peer's own process: started by this program, not by hand.
    std::uint16_t bare_port = 0;
    int bare_loops = 1;
    std::vector<std::size_t> bare_sizes;
    app.add_option("--bare-serve", bare_port)->group("");
    app.add_option("--bare-loops", bare_loops)->group("");
    // Five sizes, then those of the pushes after the welcome.
    app.add_option("--bare-sizes", bare_sizes)->delimiter(',')->expected(5, 64)->group("");
    CLI11_PARSE(app, argc, argv);
    if (bare_port != 0) {
        if (bare_sizes.size() < 5) return 2;
        return hv::bench::bare::serve(bare_port, bare_loops,
                                      {bare_sizes[0], bare_sizes[1], bare_sizes[2], bare_sizes[3], bare_sizes[4],
                                       std::vector<std::size_t>(bare_sizes.begin() + 5, bare_sizes.end())});
    }
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::cerr << "오류: " << e.what() << "\n";
        return 1;
    }
}
