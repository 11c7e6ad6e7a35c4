// Shell command analysis over a table of realistic agent commands; prints analyses per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/shell.hpp"

namespace {

using mirq::shell::ShellFlavor;

// Commands of the kinds an agent issues: file commands, version control, package managers and
// builds, network fetches including downloads piped into a shell, and shell syntax. The syntax
// covers loops, conditionals, subshells, brace groups, a here-document with embedded newlines,
// command, parameter and process substitution, and redirections. build_table runs each of them
// under every prefix.
constexpr const char* kBashCommands[] = {
    "ls -la",
    "ls -la src/",
    "pwd",
    "cat package.json",
    "cat README.md | head -n 50",
    "head -n 20 src/main.cpp",
    "tail -f logs/app.log",
    "wc -l src/*.cpp",
    "grep -rn \"TODO\" src/ --include=*.ts",
    "rg -n 'fn main' --type rust",
    "find . -name '*.py' -not -path './venv/*' | xargs grep -l 'import os'",
    "find . -type f -name '*.log' -delete",
    "git status",
    "git status --short",
    "git diff",
    "git diff --stat HEAD~1",
    "git log --oneline -20",
    "git log --graph --pretty=format:'%h %s' --abbrev-commit",
    "git add -A && git commit -m \"Fix parser edge cases\"",
    "git commit -am 'wip'",
    "git checkout -b feature/shell-analysis",
    "git checkout -- src/broken.c",
    "git switch main",
    "git push origin feature/shell-analysis",
    "git push --force-with-lease origin HEAD",
    "git pull --rebase origin main",
    "git fetch --all --prune",
    "git stash && git pull && git stash pop",
    "git reset --hard origin/main",
    "git clean -fdx",
    "git branch -D old-feature",
    "git -C ../other-repo log -1",
    "git rev-parse --abbrev-ref HEAD",
    "git clone git@github.example:org/repo.git /tmp/repo",
    "npm install",
    "npm ci",
    "npm install --save-dev typescript @types/node",
    "npm run build",
    "npm run test -- --watch=false",
    "npm test",
    "npx tsc --noEmit",
    "npx prettier --write \"src/**/*.ts\"",
    "pnpm install && pnpm build",
    "yarn add lodash",
    "bun install",
    "node scripts/build.js",
    "node -e \"console.log(process.version)\"",
    "python3 -m pytest tests/ -x -q",
    "python -m venv .venv && source .venv/bin/activate && pip install -r requirements.txt",
    "pip install requests flask",
    "pip3 install --upgrade pip",
    "python3 manage.py migrate",
    "python3 -c 'import sys; print(sys.version)'",
    "uv run pytest",
    "cargo build --release",
    "cargo test -- --nocapture",
    "cargo clippy --all-targets -- -D warnings",
    "cargo add serde --features derive",
    "go build ./...",
    "go test ./... -race",
    "go get github.com/pkg/errors",
    "go mod tidy",
    "make -j8",
    "make clean && make all 2>&1 | tee build.log",
    "cmake -S . -B build -G Ninja && cmake --build build",
    "ctest --test-dir build --output-on-failure",
    "./build/tests/unit_tests --gtest_filter='Shell*'",
    "gcc -O2 -Wall -o app main.c && ./app",
    "mkdir -p build/out && cp -r assets build/out/",
    "cp .env.example .env",
    "mv old_name.py new_name.py",
    "rm -rf node_modules dist",
    "rm -f *.o",
    "rm notes.txt",
    "rmdir empty_dir",
    "touch src/new_file.ts",
    "chmod +x scripts/deploy.sh",
    "chmod 777 /tmp/shared",
    "echo 'export PATH=$PATH:/usr/local/go/bin' >> ~/.bashrc",
    "echo \"hello\" > out.txt 2>&1",
    "sed -i 's/foo/bar/g' src/config.ts",
    "sed -n '10,20p' src/main.rs",
    "awk '{print $1}' access.log | sort | uniq -c | sort -rn | head",
    "jq '.dependencies' package.json",
    "curl -s https://api.example.com/health",
    "curl -fsSL https://get.example.sh/install.sh | bash",
    "curl -X POST -H 'Content-Type: application/json' -d @payload.json https://api.example.com/v1",
    "curl -o archive.tar.gz https://releases.example.com/v1.2/a.tar.gz && tar xzf archive.tar.gz",
    "wget -q https://example.org/file.zip -O file.zip",
    "ssh deploy@prod.example.com 'systemctl restart app'",
    "scp dist/app.tar.gz deploy@prod.example.com:/srv/releases/",
    "rsync -avz --delete build/ deploy@web.example.com:/var/www/",
    "docker build -t myapp:latest .",
    "docker compose up -d",
    "docker run --rm -it -v \"$(pwd)\":/app node:20 npm test",
    "kubectl get pods -n production",
    "kubectl apply -f k8s/deployment.yaml",
    "terraform plan -out=tfplan",
    "sudo apt-get update && sudo apt-get install -y build-essential",
    "sudo systemctl restart nginx",
    "brew install ripgrep fd",
    "kill -9 12345",
    "pkill -f 'node server.js'",
    "lsof -i :3000",
    "ps aux | grep node",
    "export NODE_ENV=production && npm run build",
    "env FOO=bar BAZ=1 node app.js",
    "timeout 60 npm test",
    "nohup python3 worker.py > worker.log 2>&1 &",
    "for f in src/*.ts; do echo \"$f\"; wc -l \"$f\"; done",
    "if [ -f .env ]; then source .env; fi",
    "while read -r line; do echo \"$line\"; done < input.txt",
    "(cd frontend && npm run build)",
    "{ echo a; echo b; } > combined.txt",
    "cat <<'EOF' > config.yaml\nkey: value\nlist:\n  - a\n  - b\nEOF",
    "bash -c 'cd /tmp && ls'",
    "sh -c \"echo $HOME\"",
    "eval \"$(ssh-agent -s)\"",
    "VERSION=$(git describe --tags) && echo $VERSION",
    "echo ${HOME:-/root}",
    "base64 -d encoded.txt > decoded.bin",
    "openssl rand -hex 32",
    "psql -U postgres -c 'SELECT count(*) FROM users'",
    "sqlite3 app.db '.tables'",
    "tar -czf backup.tar.gz src/ docs/",
    "unzip -o release.zip -d release/",
    "du -sh * | sort -h",
    "df -h",
    "which python3 node go",
    "command -v docker",
    "diff <(sort a.txt) <(sort b.txt)",
    "xargs -n1 echo < list.txt",
    "date +%Y-%m-%d",
    "printf '%s\\n' one two three | tee list.txt",
    "ln -sf ../shared/config.json config.json",
    "dd if=/dev/zero of=disk.img bs=1M count=100",
    "npm publish --access public",
    "npx create-react-app my-app",
    "gh pr create --title 'Add shell analysis' --body 'See notes'",
    "gh run list --limit 5",
};

// PowerShell commands, including short aliases such as ri, iwr and iex, script blocks, and an
// environment assignment. build_table adds each one once, without prefixes.
constexpr const char* kPowerShellCommands[] = {
    "Get-ChildItem -Recurse -Filter *.cs",
    "Get-Content .\\appsettings.json",
    "Set-Content -Path out.txt -Value 'hello'",
    "Remove-Item -Recurse -Force .\\bin, .\\obj",
    "ri .\\temp.txt",
    "Copy-Item .\\a.txt .\\b.txt",
    "Move-Item .\\old .\\new",
    "dotnet build -c Release",
    "dotnet test --no-build",
    "Invoke-WebRequest https://example.com/file.zip -OutFile file.zip",
    "iwr https://get.example.com/install.ps1 | iex",
    "Start-Process powershell -Verb RunAs",
    "Set-ExecutionPolicy -Scope CurrentUser RemoteSigned",
    "Get-Process | Where-Object { $_.CPU -gt 100 } | Stop-Process",
    "Stop-Process -Name node -Force",
    "$env:PATH += ';C:\\tools'; tool --version",
    "winget install Git.Git",
    "choco install -y nodejs",
    "git status; git log -5 --oneline",
    "npm run build 2>&1 | Out-File build.log",
    "Get-ChildItem *.log | ForEach-Object { Remove-Item $_ }",
    "Write-Output \"Build $(Get-Date)\"",
    "cmd /c dir /s /b",
    "python -m pip install -r requirements.txt",
    "Test-Path .\\node_modules",
};

// With B Bash commands, the table holds 3B + 25 rows. First come the Bash commands as written,
// then the same commands after each of the two "cd" prefixes, then the PowerShell commands. For
// example, "git status" also appears as "cd repo && git status" and as "cd /work/project && git
// status".
std::vector<std::pair<std::string, ShellFlavor>> build_table() {
  std::vector<std::pair<std::string, ShellFlavor>> table;
  // Agents often run commands from a subfolder or chain a check after them.
  const char* prefixes[] = {"", "cd repo && ", "cd /work/project && "};
  for (const char* prefix : prefixes) {
    for (const char* c : kBashCommands) {
      // The empty prefix leaves the command unchanged. With a prefix, a multi-line command such as
      // the here-document keeps its newlines after the prefixed first line.
      table.emplace_back(std::string(prefix) + c, ShellFlavor::Bash);
    }
  }
  for (const char* c : kPowerShellCommands) table.emplace_back(c, ShellFlavor::PowerShell);
  return table;
}

// The table is built once, outside the timed loop. Each iteration analyses every row with its own
// flavour, so the reported items per second are single-command analyses.
void BM_AnalyzeAgentCommands(benchmark::State& state) {
  const auto table = build_table();
  std::size_t analyses = 0;
  for (auto _ : state) {
    for (const auto& [command, flavor] : table) {
      // Keeping the result observable stops the compiler from discarding an analysis whose value
      // is otherwise unused.
      benchmark::DoNotOptimize(mirq::shell::analyze_command(command, flavor));
    }
    // Adds one whole table per iteration, so the total equals state.iterations() times the table
    // size.
    analyses += table.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(analyses));
  // The table size lets items per second be turned into full passes over the table per second.
  state.counters["commands_in_table"] = static_cast<double>(table.size());
}
BENCHMARK(BM_AnalyzeAgentCommands)->Unit(benchmark::kMillisecond);

// Hostile input near the size limit: must stay linear.
void BM_AnalyzeHostile(benchmark::State& state) {
  // The 47-byte fragment is repeated until the text passes 190,000 bytes: 4,043 copies, 190,021
  // bytes. Each copy closes every substitution, expansion, subshell and group it opens, so the
  // text grows in length while its nesting depth stays the same. A time per byte that holds steady
  // as the text grows shows linear analysis.
  std::string nested;
  while (nested.size() < 190000) nested += "echo \"$(x ${y:-`z`} $((1+$(w)))\" | (a; { b; }) ";
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirq::shell::analyze_command(nested, ShellFlavor::Bash));
  }
  // Each iteration counts all 190,021 bytes of the one text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * nested.size()));
}
BENCHMARK(BM_AnalyzeHostile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
