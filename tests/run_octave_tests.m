% Runs every Octave test of blockfit: the %! blocks of the help files in
% toolbox/ and of the files in tests/octave/, against the built plug-ins.
% Prints one line per file and closes with "N passed, N failed"; exits
% non-zero when any test fails or no plug-in is built.
%
%   octave-cli tests/run_octave_tests.m

1;
here = fileparts(mfilename('fullpath'));
root = fileparts(here);
toolbox = fullfile(root, 'toolbox');
addpath(toolbox);

missing = {};
% plugins.txt: a line per plug-in, its name first
lines = strtrim(strsplit(fileread(fullfile(root, 'plugins.txt')), "\n"));
for line = lines(~cellfun(@isempty, lines))
  name = strtok(line{1});
  if exist(name) ~= 3
    missing{end + 1} = name;
  end
end
if ~isempty(missing)
  fprintf('not built: %s (run make mex)\n', strjoin(missing, ', '));
  exit(1);
end

files = [dir(fullfile(toolbox, '*.m')); dir(fullfile(here, 'octave', '*.m'))];
passed = 0;
total = 0;
for k = 1:numel(files)
  file = fullfile(files(k).folder, files(k).name);
  if isempty(strfind(fileread(file), '%!'))
    continue;
  end
  [p, n] = test(file, 'normal');
  if n > 0
    fprintf('%-28s %3d of %3d passed\n', files(k).name, p, n);
  end
  passed = passed + p;
  total = total + n;
end
failed = total - passed;
fprintf('%d passed, %d failed\n', passed, failed);
if failed > 0 || total == 0
  exit(1);
end
