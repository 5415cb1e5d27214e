# Fetches the PDF library libpdfium.so and puts it beside the program, where
# the program looks for it first: the PowerShell counterpart of
# download_pdfium.sh (PowerShell 7 on Linux, or Windows with npm and tar for
# a build tree shared with Linux).
#
#   pwsh scripts/download_pdfium.ps1 [-Destination <folder>]
#
# Only libpdfium.so is taken out of the npm package, and only when its
# SHA-256 matches the value pinned here.
param(
    [string]$Destination = (Join-Path (Split-Path -Parent $PSScriptRoot) "build/release/src/main")
)
$ErrorActionPreference = "Stop"

$Package = "@craftlions/pdfium-rs-linux-x64-gnu@0.0.15"
$PinnedSha256 = "246872bdd5e05843b70051e6378216cc584535a1f4a7248b9f88059715d70f7c"
$Target = Join-Path $Destination "libpdfium.so"

function Get-Sha256([string]$Path) {
    (Get-FileHash -Algorithm SHA256 -LiteralPath $Path).Hash.ToLowerInvariant()
}

if ((Test-Path -LiteralPath $Target) -and ((Get-Sha256 $Target) -eq $PinnedSha256)) {
    Write-Host "libpdfium.so is already in $Destination"
    exit 0
}

if (-not (Get-Command npm -ErrorAction SilentlyContinue)) {
    Write-Error "npm is needed to fetch $Package"
}

$Work = Join-Path ([System.IO.Path]::GetTempPath()) ("pdfium-" + [System.Guid]::NewGuid().ToString("N"))
New-Item -ItemType Directory -Path $Work | Out-Null
try {
    Write-Host "Fetching $Package"
    & npm pack --silent --pack-destination $Work $Package | Out-Null
    if ($LASTEXITCODE -ne 0) { Write-Error "npm pack failed" }
    $Tarball = Get-ChildItem -LiteralPath $Work -Filter *.tgz | Select-Object -First 1
    if (-not $Tarball) { Write-Error "npm pack gave no package" }
    & tar -xzf $Tarball.FullName -C $Work package/libpdfium.so
    if ($LASTEXITCODE -ne 0) { Write-Error "tar could not extract libpdfium.so" }

    $Extracted = Join-Path $Work "package/libpdfium.so"
    $Actual = Get-Sha256 $Extracted
    if ($Actual -ne $PinnedSha256) {
        Write-Error "libpdfium.so has SHA-256 $Actual, expected $PinnedSha256; not installed"
    }
    New-Item -ItemType Directory -Force -Path $Destination | Out-Null
    Copy-Item -LiteralPath $Extracted -Destination $Target -Force
    Write-Host "Installed libpdfium.so into $Destination"
}
finally {
    Remove-Item -Recurse -Force -LiteralPath $Work
}
